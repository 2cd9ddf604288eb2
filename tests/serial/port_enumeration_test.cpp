// Port enumeration: the Linux sysfs walk against a fake tree, and the ordering, de-duplication
// and description rules of the port list.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "common/errors.hpp"
#include "serial/serial_port_discovery.hpp"
#include "support/pty_pair.hpp"

using namespace corvane;
using namespace corvane::serial;
namespace fs = std::filesystem;

namespace {

// A throw-away directory with a sys/ and a dev/ tree shaped like the kernel's.
class FakeSysfs : public ::testing::Test {
protected:
    fs::path root;
    fs::path sys;
    fs::path dev;
    // Filled by the probe callback in List() with each path it is asked about, in call order, so a
    // test can check which ports were probed at all.
    std::vector<std::string> probed;
    std::vector<std::string> realUarts;  // device paths the UART probe accepts

    void SetUp() override {
        // The random suffix keeps this tree apart from one left behind by an aborted run or in use
        // by a parallel one.
        std::random_device rd;
        root = fs::temp_directory_path() / ("corvane-sysfs-" + std::to_string(rd()));
        sys = root / "sys";
        dev = root / "dev";
        fs::create_directories(sys / "class" / "tty");
        fs::create_directories(dev);
    }
    void TearDown() override {
        // With an error_code, remove_all reports file system errors without throwing, so a failed
        // clean-up does not fail a test that passed.
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // A device directory under sys/devices, bound to `driver` when given.
    fs::path Device(const std::string& relative, const std::string& driver = {}) {
        const fs::path dir = sys / "devices" / relative;
        fs::create_directories(dir);
        // Nothing creates the link's target, so the link dangles. The driver can be told only from
        // the link's own text, whose last component is the driver name.
        if (!driver.empty()) fs::create_symlink(sys / "bus" / "x" / "drivers" / driver, dir / "driver");
        return dir;
    }
    // A class/tty entry, with a device link to `device` unless it is empty, and a /dev node.
    void Tty(const std::string& entry, const fs::path& device, bool node = true) {
        const fs::path dir = sys / "class" / "tty" / entry;
        fs::create_directories(dir);
        // The link is made even when `device` does not exist, which is how a test sets up a
        // dangling device link.
        if (!device.empty()) fs::create_directory_symlink(device, dir / "device");
        if (node) {
            std::string name = entry;
            // An entry name cannot hold a slash, so sysfs writes '!' instead: "usb!ttyGS0" stands
            // for the node dev/usb/ttyGS0, whose parent directory has to be made before the file.
            std::replace(name.begin(), name.end(), '!', '/');
            fs::create_directories((dev / name).parent_path());
            std::ofstream(dev / name).put('\0');
        }
    }
    std::vector<std::string> List() {
        // The injected probe stands in for the hardware query. It accepts just the paths in
        // realUarts, which a test must fill before it calls List(); left empty, it rejects
        // whatever it is asked about.
        return detail::ListLinuxPortNames(sys, dev, [this](const std::string& path) {
            probed.push_back(path);
            return std::find(realUarts.begin(), realUarts.end(), path) != realUarts.end();
        });
    }
    std::string Dev(const std::string& name) const { return (dev / name).string(); }
};

TEST_F(FakeSysfs, KeepsRealPortsAndDropsVirtualOnes) {
    Tty("ttyUSB0", Device("pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/ttyUSB0", "ftdi_sio"));
    Tty("ttyACM0", Device("pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0", "cdc_acm"));
    Tty("ttyAMA0", Device("platform/fe201000.serial", "uart-pl011"));
    Tty("usb!ttyGS0", Device("platform/gadget", "g_serial"));
    Tty("ttyV0", Device("virtual/tty/ttyV0"));  // points into a virtual device
    Tty("tty0", {});                            // no device link: a vt
    Tty("console", {});
    Tty("ttyDangling", sys / "devices" / "gone");  // link to nothing
    Tty("ttyUSB9", Device("pci0000:00/usb2/2-1/ttyUSB9", "ftdi_sio"), /*node=*/false);

    // ttyUSB9 has a device and a driver but no node under dev, so it is dropped. The names come
    // back sorted, not in the order the entries were made above.
    EXPECT_EQ(List(), (std::vector<std::string>{Dev("ttyACM0"), Dev("ttyAMA0"), Dev("ttyUSB0"), Dev("usb/ttyGS0")}));
    EXPECT_TRUE(probed.empty()) << "only 8250 ports are probed";
}

TEST_F(FakeSysfs, Keeps8250PortsOnlyWhenTheProbeFindsAUart) {
    // Newer kernels: tty device -> serial-core port -> controller -> 8250 platform device.
    const fs::path platform = Device("platform/serial8250", "serial8250");
    // The nearest driver link here is "port", which does not identify the hardware. The serial8250
    // driver is bound further up, on platform/serial8250, so the walk has to go past the first
    // link to learn that a probe is due.
    Tty("ttyS1", Device("platform/serial8250/serial8250:0/serial8250:0.1", "port"));
    Tty("ttyS2", Device("platform/serial8250/serial8250:0/serial8250:0.2", "port"));
    // Older kernels: the tty device is the 8250 platform device itself.
    Tty("ttyS3", platform);
    // An ACPI-described port has its own driver and is listed without a probe.
    Tty("ttyS0", Device("pnp0/00:00/00:00:0/00:00:0.0", "port"));
    // This link sits two levels above the tty's own device and can be made only after Device() has
    // created the directories. The driver name "serial" is what sets ttyS0 apart from the ports
    // under serial8250.
    fs::create_symlink(sys / "bus" / "pnp" / "drivers" / "serial", sys / "devices" / "pnp0" / "00:00" / "driver");

    realUarts = {Dev("ttyS1")};
    EXPECT_EQ(List(), (std::vector<std::string>{Dev("ttyS0"), Dev("ttyS1")}));
    // The order of probing is not part of the rule under test, so it is sorted away. ttyS0 must
    // not appear, although it is listed.
    std::sort(probed.begin(), probed.end());
    EXPECT_EQ(probed, (std::vector<std::string>{Dev("ttyS1"), Dev("ttyS2"), Dev("ttyS3")}));
}

TEST_F(FakeSysfs, AMissingTtyClassIsAFailure) {
    fs::remove_all(sys / "class");
    // An exception rather than an empty list lets a caller tell a machine without ports from a
    // tree that cannot be read.
    EXPECT_THROW(List(), IoError);
}

TEST(UartProbe, RejectsWhatIsNoUart) {
    corvane::testsupport::PtyPair pty;  // a pseudo-terminal answers TIOCGSERIAL with ENOTTY
    EXPECT_FALSE(detail::ProbeRealUart(pty.SlavePath()));
    EXPECT_FALSE(detail::ProbeRealUart("/dev/corvane-no-such-port"));
}

TEST(PlatformPortList, ListsDevicePathsOfThisMachine) {
    for (const auto& name : GetPlatformPortNames()) {
        // A search from position 0 backwards can match only at 0, so this is a prefix test. On a
        // machine without ports the loop does not run and the test still passes.
        EXPECT_EQ(name.rfind("/dev/", 0), 0u) << name;
        EXPECT_TRUE(fs::exists(name)) << name;
    }
    EXPECT_TRUE(WindowsPortDescriptions::Read().empty());
}

std::vector<std::string> Names(const std::vector<UpdateSerialPortInfo>& ports) {
    std::vector<std::string> out;
    for (const auto& p : ports) out.push_back(p.Name());
    return out;
}

TEST(GetPorts, DropsRepeatsAndSortsByLengthThenName) {
    struct Case {
        std::vector<std::string> in;
        std::vector<std::string> out;
    };
    // Names that differ only in case are one port, and the first spelling wins: "com3" comes
    // before "COM3" in the input and is kept. Length is compared before text, which puts COM2
    // ahead of COM10. In the accented case both names take three bytes, but the first has two
    // characters and so comes first.
    const Case cases[] = {
        {{"COM10", "com3", "COM3", "COM2"}, {"COM2", "com3", "COM10"}},
        {{"COM11", "COM10", "COM2", "COM1"}, {"COM1", "COM2", "COM10", "COM11"}},
        {{"ab", "b", "A", "B"}, {"A", "b", "ab"}},
        {{"/dev/ttyUSB1", "/dev/ttyS0", "/dev/ttyACM0", "/dev/ttyusb1"},
         {"/dev/ttyS0", "/dev/ttyACM0", "/dev/ttyUSB1"}},
        {{"\xC3\xA9"
          "A",
          "AAA"},
         {"\xC3\xA9"
          "A",
          "AAA"}},  // length counts characters, not bytes
        {{}, {}},
    };
    for (const auto& c : cases) {
        const auto ports = SerialPortDiscovery::GetPorts([&] { return c.in; }, [] { return PortDescriptionMap{}; });
        EXPECT_EQ(Names(ports), c.out);
    }
}

TEST(GetPorts, DescriptionsAreLookedUpIgnoringCaseAndTrimmed) {
    const auto ports = SerialPortDiscovery::GetPorts(
        [] {
            return std::vector<std::string>{"COM3", "COM1", "COM2"};
        },
        [] {
            // The key "com1" must still find the port "COM1". COM9 is described but not in the
            // name list, and must not add a port: three names in, three ports out.
            return PortDescriptionMap{{"com1", "  USB Serial Device (COM1)\t\r\n"},
                                      {"COM2",
                                       "\xE3\x80\x80"
                                       "板载串口"
                                       "\xC2\xA0"},  // ideographic and no-break spaces
                                      {"COM9", "absent port"}};
        });
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0].Name(), "COM1");
    EXPECT_EQ(ports[0].Description(), "USB Serial Device (COM1)");
    EXPECT_EQ(ports[1].Description(), "板载串口");
    EXPECT_EQ(ports[2].Name(), "COM3");
    EXPECT_EQ(ports[2].Description(), "") << "a port without a description gets the empty text";
}

TEST(GetPorts, DescriptionFailuresAreSwallowedButNameFailuresPropagate) {
    const auto names = [] { return std::vector<std::string>{"COM1"}; };
    // The body only throws, so without the explicit return type the lambda would return void and
    // not fit the provider's signature.
    const auto ports =
        SerialPortDiscovery::GetPorts(names, []() -> PortDescriptionMap { throw std::runtime_error("registry"); });
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].Description(), "");

    EXPECT_THROW(SerialPortDiscovery::GetPorts([]() -> std::vector<std::string> { throw IoError("no list"); },
                                               [] { return PortDescriptionMap{}; }),
                 IoError);
    // A null name provider is refused as an argument error, not reported as a failure to list.
    EXPECT_THROW(SerialPortDiscovery::GetPorts(nullptr, [] { return PortDescriptionMap{}; }), ArgumentNullError);
}

std::vector<uint8_t> Utf16Le(std::u16string_view text) {
    std::vector<uint8_t> out;
    // Writes each code unit low byte first: U+4E32 becomes 32 4E. A character outside the BMP
    // arrives as two units and gives four bytes.
    for (char16_t u : text) {
        out.push_back(static_cast<uint8_t>(u & 0xFF));
        out.push_back(static_cast<uint8_t>(u >> 8));
    }
    return out;
}

TEST(RegistryText, DropsTrailingNulsAndTheListTrimsTheSpaces) {
    struct Case {
        std::vector<uint8_t> bytes;
        std::string text;
    };
    // A lone 0xD800 becomes U+FFFD and the 'b' after it is still decoded, since it is no low
    // surrogate and is not consumed. In {'A', 0, 'B'} the last byte has no partner and is dropped.
    const Case cases[] = {
        {Utf16Le(u"USB-SERIAL CH340  \0\0"), "USB-SERIAL CH340  "},
        {Utf16Le(u"COM3\0"), "COM3"},
        {Utf16Le(u"\u4E32\u53E3 \U0001F50C"), "\u4E32\u53E3 \U0001F50C"},  // BMP and a surrogate pair
        {Utf16Le(std::u16string{u'a', char16_t(0xD800), u'b'}),
         "a\uFFFD"
         "b"},                 // unpaired surrogate
        {{'A', 0, 'B'}, "A"},  // odd last byte
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(DecodeRegistryText(c.bytes), c.text);

    const auto ports = SerialPortDiscovery::GetPorts(
        [] { return std::vector<std::string>{"COM4"}; },
        [] {
            return PortDescriptionMap{{"COM4", DecodeRegistryText(Utf16Le(u"USB-SERIAL CH340  \0\0"))}};
        });
    ASSERT_EQ(ports.size(), 1u);
    // Decoding keeps the two spaces after CH340; it is GetPorts that trims them, so the two steps
    // give different texts.
    EXPECT_EQ(ports[0].Description(), "USB-SERIAL CH340");
}

TEST(PortText, WhiteSpaceAndCaseRules) {
    EXPECT_EQ(TrimWhiteSpace(" \t\xE2\x80\x83x y\xE3\x80\x80\r\n"), "x y");  // em and ideographic spaces
    // 0xC2 is the first byte of a no-break space, but without its 0xA0 it is kept, and the inner
    // space then lies between two kept bytes.
    EXPECT_EQ(TrimWhiteSpace("\xFF \xC2"), "\xFF \xC2") << "stray bytes are not white space";
    EXPECT_EQ(TrimWhiteSpace("\xC2\xA0"), "");
    EXPECT_TRUE(IsBlank(""));
    EXPECT_FALSE(IsBlank(" \xE2\x80\x8B ")) << "a zero-width space is no white space";
    EXPECT_TRUE(EqualsOrdinalIgnoreCase("/dev/ttyUSB0", "/DEV/TTYusb0"));
    EXPECT_FALSE(EqualsOrdinalIgnoreCase("COM1", "COM1 "));
    // A plain byte comparison would put 'c' (0x63) after 'C' (0x43). With case ignored, the digits
    // decide.
    EXPECT_LT(CompareOrdinalIgnoreCase("com1", "COM2"), 0);
    EXPECT_EQ(Utf16Length("COM1"), 4u);
    // The seven bytes are U+4E32, one unit, and U+1F50C, a surrogate pair of two units: 1 + 2 = 3.
    EXPECT_EQ(Utf16Length("\xE4\xB8\xB2\xF0\x9F\x94\x8C"), 3u);  // one BMP character, one pair
}

}  // namespace
