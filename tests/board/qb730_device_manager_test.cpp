// The board manager: discovery over ports (repeats, exclusions, the connected board, which
// failures skip a port), connection with its serial-number check, and shutdown.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "board/discovered_device.hpp"
#include "board/qb730_device_exception.hpp"
#include "board/qb730_device_manager.hpp"
#include "common/cancellation.hpp"
#include "common/errors.hpp"
#include "fake_board.hpp"

namespace corvane::board {
namespace {

using namespace corvane::boardtest;
// The fake board is built with this address and ProbeTable expects it, so a manager that changed
// the address on its way to the prober would fail the tests.
constexpr uint8_t kAddress = 0x51;

// Outer blanks are dropped from the port, serial number and firmware version. A version of nothing
// but blanks ends up the same as one left out: no value, not an empty string.
TEST(DiscoveredDevice, ChecksAndTrims) {
    const DiscoveredDevice d(" COM3 ", "QB730", " SN-1\t", "1.05");
    EXPECT_EQ(d.Port(), "COM3");
    EXPECT_EQ(d.Protocol(), "QB730");
    EXPECT_EQ(d.SerialNumber(), "SN-1");
    EXPECT_EQ(d.FirmwareVersion(), "1.05");
    EXPECT_FALSE(DiscoveredDevice("COM3", "VX640", "S", "  ").FirmwareVersion());
    EXPECT_FALSE(DiscoveredDevice("COM3", "VX640", "S").FirmwareVersion());

    struct Case {
        const char* port;
        const char* protocol;
        const char* serial;
        const char* message;
    };
    // The cases also fix the order of the checks. The first has a bad port, protocol and serial
    // number and reports the port; the second has a bad protocol and serial number and reports the
    // protocol. "qb730" is refused, so case matters here, unlike in port names.
    for (const Case& c : {Case{" ", "qb730", "", "Port is required. (Parameter 'portName')"},
                          Case{"COM3", "qb730", "", "Unsupported protocol. (Parameter 'protocolName')"},
                          Case{"COM3", "QB730", " \t", "Serial number is required. (Parameter 'serialNumber')"}})
        EXPECT_EQ(MessageOf<ArgumentError>([&] { DiscoveredDevice(c.port, c.protocol, c.serial); }), c.message);
}

// A prober that records the ports it is asked about and answers from a table.
struct ProbeTable {
    // Guards the recorded ports, because a discovery started with std::async records them on its
    // own thread while the test polls Asked().
    std::mutex m;
    std::vector<std::string> asked;
    // The default answer derives the serial number from the port, so COM3 gives SN-COM3 and a
    // result can be matched to the port it came from. Tests replace this function to make a probe
    // fail or wait.
    std::function<DiscoveredDevice(const std::string&, std::stop_token)> answer =
        [](const std::string& port, std::stop_token) { return DiscoveredDevice(port, "QB730", "SN-" + port, "1.05"); };
    // The returned function captures this object by pointer, so the table has to outlive the
    // manager that holds the prober. The expectations inside check that the baud rate and address
    // given to Discover arrive unchanged.
    QB730DeviceManager::Prober Prober() {
        return [this](const std::string& port, int32_t baud, uint8_t address, std::stop_token token) {
            EXPECT_EQ(baud, 38400);
            EXPECT_EQ(address, kAddress);
            {
                std::lock_guard lock(m);
                asked.push_back(port);
            }
            // Called after the lock is released. An answer that waits on its token would otherwise
            // keep Asked() blocked, and the polling loops in the cancellation test could not see
            // that the probe had begun.
            return answer(port, std::move(token));
        };
    }
    // Returns a copy made under the lock, so the caller can compare it while a probe is still
    // running.
    std::vector<std::string> Asked() {
        std::lock_guard lock(m);
        return asked;
    }
};

using Ports = std::vector<std::string>;

class ManagerTest : public ::testing::Test {
protected:
    // Fills in the baud rate and address that the prober expects. Despite its name, DiscoverAsync
    // returns the finished list, so this blocks until the discovery ends, and tests that need it
    // in the background wrap it in std::async.
    std::vector<DiscoveredDevice> Discover(const Ports& ports, const Ports& excluded = {},
                                           const std::optional<DiscoveredDevice>& connected = std::nullopt,
                                           std::stop_token token = {}) {
        return manager.DiscoverAsync(ports, excluded, 38400, kAddress, connected, token);
    }

    FakeBoard board{kAddress};
    ProbeTable probes;
    // Declared last because it uses the two members above: they are built before it and destroyed
    // after it, which keeps the board's factory and the table behind the prober alive for as long
    // as the manager.
    QB730DeviceManager manager{std::make_unique<QB730Controller>(board.Factory()), probes.Prober()};
};

TEST(QB730DeviceManagerConstruction, RequiresAController) {
    try {
        QB730DeviceManager manager(nullptr);
        ADD_FAILURE();
    } catch (const ArgumentNullError& e) {
        EXPECT_EQ(e.ParamName(), "controller");
    }
}

// Port names are compared without regard to case: com3 repeats COM3 and is dropped with the first
// spelling kept, and the exclusion com4 removes COM4. The results keep the order of the ports
// given.
TEST_F(ManagerTest, DiscoveryDropsRepeatsAndSkipsExcludedPorts) {
    const auto found = Discover({"COM3", "com3", "COM4", "COM5"}, {"com4"});
    EXPECT_EQ(probes.Asked(), (Ports{"COM3", "COM5"}));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], DiscoveredDevice("COM3", "QB730", "SN-COM3", "1.05"));
    EXPECT_EQ(found[1].Port(), "COM5");
    EXPECT_EQ(manager.Devices(), found);
    // A discovery over no ports still succeeds and replaces the stored list with an empty one,
    // whereas one that throws leaves the list alone.
    EXPECT_TRUE(Discover({}).empty());
    EXPECT_TRUE(manager.Devices().empty());  // the list of the last discovery
}

// Ports whose probe fails with a device-side failure are skipped; others stop the discovery.
TEST_F(ManagerTest, WhichProbeFailuresSkipAPort) {
    // The port name selects the failure, so a single discovery can meet all the kinds in turn.
    probes.answer = [](const std::string& port, std::stop_token) -> DiscoveredDevice {
        if (port == "IO") throw IoError("x");
        if (port == "EOS") throw EndOfStreamError("串口已关闭。");
        if (port == "REFUSED") throw Qb730DeviceException(kAddress, 0xA3, 9, 2);
        if (port == "DATA") throw InvalidDataError("x");
        if (port == "DENIED") throw AccessDeniedError("x");
        if (port == "TIMEOUT") throw TimeoutError("x");
        if (port == "STATE") throw InvalidOperationError("x");
        if (port == "DISPOSED") throw ObjectDisposedError("x");
        if (port == "ARGUMENT") throw ArgumentOutOfRangeError("x");
        return DiscoveredDevice(port, "QB730", "SN", std::nullopt);
    };
    // OK stands last on purpose. It is reached only if the nine failures before it were each
    // skipped, and one kind that escaped would end the discovery with an exception.
    const auto found =
        Discover({"IO", "EOS", "REFUSED", "DATA", "DENIED", "TIMEOUT", "STATE", "DISPOSED", "ARGUMENT", "OK"});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].Port(), "OK");

    probes.answer = [](const std::string&, std::stop_token) -> DiscoveredDevice { throw FormatError("odd"); };
    EXPECT_THROW(Discover({"A"}), FormatError);
    // Cancellation must not count as a failing port, or a cancelled discovery would just move on
    // to the next one.
    probes.answer = [](const std::string&, std::stop_token) -> DiscoveredDevice { throw CancelledError(); };
    EXPECT_THROW(Discover({"A"}), CancelledError);
    EXPECT_EQ(manager.Devices(), found);  // a discovery that failed keeps the last list
}

// The reference board wins over the exclusion list: COM4 is excluded and yet listed. The entry is
// the given one, with its own spelling and firmware version, although the port was asked for as
// com4.
TEST_F(ManagerTest, ReferenceBoardIsListedWithoutProbingItsPort) {
    const DiscoveredDevice known("COM4", "QB730", "SN-KNOWN", "2.00");
    auto found = Discover({"COM3", "com4"}, {"COM4"}, known);
    EXPECT_EQ(probes.Asked(), (Ports{"COM3"}));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[1], known);

    EXPECT_EQ(MessageOf<ArgumentError>([&] { Discover({"COM3"}, {}, DiscoveredDevice("COM3", "VX640", "S")); }),
              "Expected QB730 identity. (Parameter 'connectedDevice')");

    // Without one given, the board the manager holds is the reference.
    manager.ConnectCoreAsync("COM8", std::nullopt, 38400, kAddress);
    // Forgets the COM3 probe from above, so the next check sees the ports of the second discovery
    // alone. No probe is running here, so the lock is not needed.
    probes.asked.clear();
    found = Discover({"COM8", "COM9"});
    EXPECT_EQ(probes.Asked(), (Ports{"COM9"}));
    ASSERT_EQ(found.size(), 2u);
    // QB-0001 is what the fake board reports. There is no firmware version, because the last list
    // holds COM3 and COM4 and so has no entry for this board.
    EXPECT_EQ(found[0], DiscoveredDevice("COM8", "QB730", "QB-0001"));
}

// ConnectedDevice joins the controller's port and serial number with the firmware version from the
// last discovery. COM1 and COM2 both answer with QB-0001 here; connecting as com2 finds the COM2
// entry, and the result keeps the spelling used to connect.
TEST_F(ManagerTest, ConnectedDeviceCarriesTheFirmwareOfItsDiscoveryEntry) {
    EXPECT_FALSE(manager.ConnectedDevice());
    probes.answer = [](const std::string& port, std::stop_token) {
        return DiscoveredDevice(port, "QB730", "QB-0001", "3.07");
    };
    Discover({"COM1", "COM2"});
    manager.ConnectCoreAsync("com2", std::nullopt, 38400, kAddress);
    EXPECT_EQ(manager.ConnectedDevice(), DiscoveredDevice("com2", "QB730", "QB-0001", "3.07"));

    // A board that now has another serial number matches no entry: no firmware version.
    board.SetSerialNumber("QB-0002");
    // Changing the number on the fake does not tell the controller about it; this read does.
    manager.Controller().ReadSerialNumberAsync();
    EXPECT_EQ(manager.ConnectedDevice(), DiscoveredDevice("com2", "QB730", "QB-0002"));
    manager.Controller().DisconnectAsync();
    EXPECT_FALSE(manager.ConnectedDevice());
}

// The serial number can be compared only after the port has been opened and the board asked, so a
// refusal has to undo a connection that already exists.
TEST_F(ManagerTest, ConnectChecksTheSerialNumber) {
    const Qb730DeviceState state = manager.ConnectAsync(DiscoveredDevice("COM7", "QB730", "QB-0001"), 57600, kAddress);
    EXPECT_EQ(state.SerialNumber(), "QB-0001");
    // The factory's record shows that the baud rate of the call, 57600, reached the port rather
    // than the 38400 used for discovery.
    EXPECT_EQ(board.Made().back(), (std::pair<std::string, int32_t>{"COM7", 57600}));
    EXPECT_EQ(manager.Controller().PortName(), "COM7");

    // The board on the port now reports another serial number: refused, and left disconnected.
    board.SetSerialNumber("QB-0999");
    EXPECT_EQ(MessageOf<InvalidOperationError>(
                  [&] { manager.ConnectAsync(DiscoveredDevice("COM7", "QB730", "QB-0001"), 57600, kAddress); }),
              "端口 COM7 的序列号已改变，请刷新设备列表后重新选择。");
    EXPECT_FALSE(manager.Controller().State());
    EXPECT_FALSE(manager.ConnectedDevice());
    {
        auto log = board.Ports().back();
        EXPECT_TRUE(log->PortsDestroyed());
    }

    // The serial number matches what the board now reports, so the protocol name is the one thing
    // left to refuse.
    EXPECT_EQ(MessageOf<ArgumentError>(
                  [&] { manager.ConnectAsync(DiscoveredDevice("COM7", "VX640", "QB-0999"), 57600, kAddress); }),
              "Expected QB730 identity. (Parameter 'device')");
    // Failures of the controller pass through.
    board.Override(To(0xA3, 0x09), [](const Bytes&) {
        return Scripted{{milliseconds(1), StatusReply(kAddress, 0x83, 1)}};
    });
    EXPECT_THROW(manager.ConnectCoreAsync("COM7", std::nullopt, 57600, kAddress), Qb730DeviceException);
    // The override is still in place, so getting an ArgumentError instead of a refusal shows that
    // the port name is checked before the board is asked.
    EXPECT_THROW(manager.ConnectCoreAsync("", std::nullopt, 57600, kAddress), ArgumentError);
}

TEST_F(ManagerTest, ShutdownDisposesTheControllerAndClosesTheManager) {
    Discover({"COM1"});
    manager.ConnectCoreAsync("COM7", std::nullopt, 38400, kAddress);
    // Fetched before the shutdown, so that it is the log of the port the manager is holding now.
    auto log = board.Ports().back();
    manager.ShutdownAsync();
    { EXPECT_TRUE(log->PortsDestroyed()); }
    EXPECT_TRUE(manager.Controller().IsDisposed());
    EXPECT_TRUE(manager.Devices().empty());
    manager.Dispose();  // again: nothing more to do
    // The error has to name the manager. The controller is disposed as well, so an operation that
    // reached it before the manager's own check could report the wrong object.
    for (const auto& op : std::vector<std::function<void()>>{
             [&] { Discover({"COM1"}); }, [&] { manager.ConnectCoreAsync("COM7", std::nullopt, 38400, kAddress); },
             [&] { manager.ThrowIfClosed(); }}) {
        try {
            op();
            ADD_FAILURE();
        } catch (const ObjectDisposedError& e) {
            EXPECT_EQ(e.ObjectName(), "QB730DeviceManager");
        }
    }
}

// A probe that waits on its token: shutting down (or the caller) cancels the discovery.
TEST_F(ManagerTest, CancellationStopsADiscovery) {
    probes.answer = [](const std::string&, std::stop_token token) -> DiscoveredDevice {
        // Ends with CancelledError once the token fires. Without cancellation the TimeoutError
        // after 10 seconds would count as a skipped port, the discovery would return normally and
        // the test would fail.
        CancellableSleep(std::chrono::seconds(10), token);
        throw TimeoutError();
    };
    std::stop_source stop;
    auto discovery = std::async(std::launch::async, [&] {
        return Discover({"COM1", "COM2"}, {}, std::nullopt, stop.get_token());
    });
    while (probes.Asked().empty()) std::this_thread::sleep_for(milliseconds(1));
    stop.request_stop();
    EXPECT_THROW(discovery.get(), CancelledError);
    // COM2 was not asked, so the cancellation ended the whole discovery and not just the current
    // probe.
    EXPECT_EQ(probes.Asked(), (Ports{"COM1"}));

    probes.asked.clear();
    // This caller passes a token that cannot fire, which leaves the shutdown as the one source of
    // cancellation.
    auto second = std::async(std::launch::async, [&] { return Discover({"COM1"}); });
    while (probes.Asked().empty()) std::this_thread::sleep_for(milliseconds(1));
    const auto start = Clock::now();
    manager.ShutdownAsync();
    // The limit lies well below the 10 seconds of the probe's sleep, so a shutdown that merely
    // waited for the probe to finish would fail here.
    EXPECT_LT(Since(start), milliseconds(5000));
    EXPECT_THROW(second.get(), CancelledError);
}

// The default prober: a fresh controller on the platform port, closed again. A port that does
// not exist is skipped.
TEST(QB730DeviceManagerDefaultProber, SkipsAPortThatDoesNotExist) {
    QB730DeviceManager manager(std::make_unique<QB730Controller>());
    EXPECT_TRUE(manager.DiscoverAsync(Ports{"/dev/corvane-no-such-port"}, {}, 115200, kAddress, std::nullopt).empty());
}

}  // namespace
}  // namespace corvane::board
