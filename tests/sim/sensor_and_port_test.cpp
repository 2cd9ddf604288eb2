// Every sensor of the catalogue as the device reports it, and the simulator behind the
// library's own POSIX port layer (open, exchange, close per operation; unplug).
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "serial/serial_port.hpp"
#include "sim/raw_port.hpp"
#include "sim/vx640_simulator.hpp"
#include "support/golden_frames.hpp"

namespace corvane::sim::test {
namespace {

Bytes ReadFrame(uint8_t item) { return wire::WithCrc({0x01, 0xA5, 0x00, item, 0x00, 0x00}); }

TEST(SensorSim, EachSensorReportsItsIdentityAndSpectrumSize) {
    struct Expect {
        const char* name;
        uint16_t id;
        int bits, pixels;
        bool cooler;
    } sensors[] = {
        {"S11639-01", 0x5501, 16, 2048, false},   {"S13496", 0x5F01, 16, 4096, false},
        {"S10420-11XX", 0x5B01, 24, 2048, false}, {"S703X-100X", 0x5901, 24, 1024, true},
        {"G9494-256D", 0x5701, 16, 256, false},   {"G11478-256WB", 0x5D01, 24, 256, true},
        {"G11476-256WB", 0x6101, 24, 256, true},  {"G11135-512DE", 0x6301, 16, 512, false},
        {"GLR1205BSI-S", 0x6901, 16, 512, false}, {"L972150M1-B", 0x9999, 16, 256, true},
    };
    ASSERT_EQ(SimSensors().size(), std::size(sensors));
    for (const auto& e : sensors) {
        Vx640Options o;
        o.sensor = e.name;
        o.exposureTimeScale = 0;
        Vx640Simulator sim(o);
        sim.Start();
        RawPort port(sim.PortPath());
        EXPECT_EQ(port.Exchange(ReadFrame(0x12), 12), ReadResponse(0x01, 0x12, wire::BigEndian(e.id, 2))) << e.name;
        EXPECT_EQ(port.Exchange(ReadFrame(0x11), 12), ReadResponse(0x01, 0x11, wire::BigEndian(e.pixels, 2))) << e.name;
        EXPECT_EQ(port.Exchange(ReadFrame(0x0F), 12), ReadResponse(0x01, 0x0F, wire::BigEndian(e.bits, 2))) << e.name;
        EXPECT_EQ(port.Exchange(ReadFrame(0xC0), e.cooler ? 12 : 6).size(), e.cooler ? 12u : 6u) << e.name;
        const std::size_t length = static_cast<std::size_t>(e.pixels) * (e.bits > 16 ? 3 : 2) + 10;
        const Bytes spectrum = port.Exchange(F("01 A5 00 0A 00 00 00 00 27 10 00 01"), length);
        EXPECT_EQ(spectrum.size(), length) << e.name;
        EXPECT_TRUE(wire::CrcOk(spectrum)) << e.name;
        // The id also selects the sensor.
        EXPECT_EQ(FindSimSensor("0x" + wire::Hex(wire::BigEndian(e.id, 2)).erase(2, 1))->name, std::string(e.name));
    }
    EXPECT_THROW(Vx640Simulator(Vx640Options{.sensor = "nope"}), std::invalid_argument);
}

TEST(LibraryPortSim, AnswersThroughThePlatformPortAcrossSessionsAndUnplug) {
    Vx640Options o;
    o.exposureTimeScale = 0;
    Vx640Simulator sim(o);
    sim.Start();
    auto port = serial::CreatePlatformPort(sim.PortPath());
    const Bytes request = testkit::golden::kReadIntegrationTime;
    const Bytes reply = H("01 A5 00 00 00 00 00 04 00 00 27 10 61 F3");
    std::size_t sent = 0;
    auto exchange = [&] {
        port->Write(request);
        // Read once the reply is in: this test is about the terminal's life across sessions,
        // not about how the port layer waits for the first byte.
        EXPECT_TRUE(sim.WaitForRequests(++sent, std::chrono::milliseconds(2000)));
        Bytes got;
        uint8_t buf[64];
        while (got.size() < reply.size()) {
            const std::size_t n = port->Read(buf, std::chrono::milliseconds(1000));
            if (n == 0) break;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    };
    for (int session = 0; session < 3; ++session) {
        port->Open();
        port->DiscardInBuffer();
        EXPECT_EQ(exchange(), reply) << "session " << session;
        port->Close();
    }
    port->Open();
    sim.HangUp();
    uint8_t buf[8];
    EXPECT_THROW(port->Read(buf, std::chrono::milliseconds(1000)), IoError);
    port->Close();
    // Whether the path opens again is not checked: the kernel hands the freed terminal number
    // to the next pseudo-terminal at once, and a test running beside this one may take it.
}

}  // namespace
}  // namespace corvane::sim::test
