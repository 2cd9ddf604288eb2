// A device handle is bound to the instrument it was connected to, not to the path: when the path
// leads to another device (a re-pointed link, another adapter on a replugged port) the next
// operation fails with VX640NET_NOT_FOUND before anything but a serial-number read reaches the
// other device; the same instrument back on a new terminal carries on; an unchanged node sends
// nothing extra.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "abi_support.hpp"
#include "corvane/corvane.h"
#include "sim_devices.hpp"

namespace {

using abitest::LastError;
using abitest::ManagerScope;
using abitest::ReadOneSpectrum;
using corvane::sim::Vx640Options;
using corvane::sim::Vx640Simulator;

constexpr uint8_t kReadCommand = 0xA5;
constexpr uint8_t kSerialNumberItem = 0x09;

// A fixed path that can be pointed at one terminal after another.
class Link {
public:
    explicit Link(const std::string& name)
        : path_((std::filesystem::temp_directory_path() / ("corvane-swap-" + std::to_string(::getpid()) + "-" + name))
                    .string()) {}
    ~Link() { std::filesystem::remove(path_); }
    void To(const std::string& target) const {
        std::filesystem::remove(path_);
        std::filesystem::create_symlink(target, path_);
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

Vx640Options Device(const std::string& sensor, const std::string& serial) {
    Vx640Options o;
    o.sensor = sensor;
    o.serialNumber = serial;
    return o;
}

// Whether every request the simulator received is a read of the serial number.
bool OnlySerialReads(const Vx640Simulator& sim) {
    for (const auto& r : sim.Requests())
        if (r.bytes.size() < 4 || r.bytes[1] != kReadCommand || r.bytes[3] != kSerialNumberItem) return false;
    return true;
}

int32_t SetAverage(int64_t device) { return VX640_SetAverageTimes(device, 3); }

TEST(DeviceSwap, AnotherDeviceBehindThePathIsRefusedAndTheFirstOneCarriesOn) {
    struct Case {
        const char* name;
        Vx640Options other;
    };
    const Case cases[] = {
        {"same sensor, other serial number", Device("S11639-01", "VX640SIM0002")},
        {"other sensor", Device("0x5F01", "VX640SIM0003")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vx640Simulator first(Device("S11639-01", "VX640SIM0001"));
        Vx640Simulator other(c.other);
        first.Start();
        other.Start();
        const Link link(std::string("a") + std::to_string(&c - cases));
        link.To(first.PortPath());
        ManagerScope manager;
        const int64_t device = manager.Connect(VX640NET_PROTOCOL_VX640, link.Path());
        ASSERT_NE(device, 0);

        link.To(other.PortPath());
        const struct {
            const char* call;
            int32_t (*run)(int64_t);
        } calls[] = {{"single shot", [](int64_t d) { return ReadOneSpectrum(d); }}, {"write", SetAverage}};
        for (const auto& call : calls) {
            SCOPED_TRACE(call.call);
            EXPECT_EQ(call.run(device), VX640NET_NOT_FOUND);
            EXPECT_EQ(LastError(), "Device serial number changed.");
        }
        EXPECT_EQ(other.AcquisitionCount(), 0u);
        EXPECT_TRUE(OnlySerialReads(other));
        EXPECT_GT(other.RequestCount(), 0u);

        // Back on the first device the handle works again.
        link.To(first.PortPath());
        EXPECT_EQ(ReadOneSpectrum(device), VX640NET_OK) << LastError();
        EXPECT_EQ(SetAverage(device), VX640NET_OK) << LastError();
        EXPECT_EQ(first.ItemValue(0x01), 3u);
    }
}

TEST(DeviceSwap, TheSameInstrumentReplugged) {
    Vx640Simulator sim(Device("S11639-01", "VX640SIM0001"));
    sim.Start();
    const Link link("replug");
    link.To(sim.PortPath());
    ManagerScope manager;
    const int64_t device = manager.Connect(VX640NET_PROTOCOL_VX640, link.Path());
    ASSERT_NE(device, 0);

    sim.HangUp();
    EXPECT_NE(SetAverage(device), VX640NET_OK);  // unplugged
    link.To(sim.Replug());
    sim.ClearRequests();
    EXPECT_EQ(ReadOneSpectrum(device), VX640NET_OK) << LastError();
    const auto requests = sim.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].bytes[3], kSerialNumberItem);  // the identity, then the shot
    EXPECT_EQ(sim.AcquisitionCount(), 1u);
}

TEST(DeviceSwap, AnUnchangedNodeSendsNothingExtra) {
    Vx640Simulator sim(Device("S11639-01", "VX640SIM0001"));
    sim.Start();
    ManagerScope manager;
    const int64_t device = manager.Connect(VX640NET_PROTOCOL_VX640, sim.PortPath());
    ASSERT_NE(device, 0);
    for (int i = 0; i < 3; ++i) {
        sim.ClearRequests();
        ASSERT_EQ(SetAverage(device), VX640NET_OK) << LastError();
        ASSERT_EQ(ReadOneSpectrum(device), VX640NET_OK) << LastError();
        EXPECT_EQ(sim.RequestCount(), 2u);
    }
}

}  // namespace
