// Properties of the synthetic spectra, over the wire and from the model.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <numeric>

#include "sim/raw_port.hpp"
#include "sim/vx640_simulator.hpp"
#include "support/golden_frames.hpp"

namespace corvane::sim::test {
namespace {

// Both numbers go out big-endian: Acquire(10000, 1) ends its body with 00 00 27 10 00 01.
Bytes Acquire(uint32_t us, uint16_t averages) {
    return F("01 A5 00 0A 00 00 " + wire::Hex(wire::BigEndian(us, 4)) + " " + wire::Hex(wire::BigEndian(averages, 2)));
}

// Turns a reply into samples of `width` big-endian bytes. The CRC is not checked, and a frame too
// short for one sample gives an empty result.
std::vector<uint32_t> Decode(const Bytes& frame, int width) {
    std::vector<uint32_t> out;
    // Starts after the 8-byte header and stops before the 2-byte CRC: in a 4106-byte frame of
    // 2-byte samples the last one starts at 4102, which makes 2048.
    for (std::size_t i = 8; i + width + 2 <= frame.size(); i += static_cast<std::size_t>(width)) {
        uint32_t v = 0;
        for (int b = 0; b < width; ++b) v = v << 8 | frame[i + static_cast<std::size_t>(b)];
        out.push_back(v);
    }
    return out;
}

// The range is half-open and must not be empty, or the division is 0/0.
double Mean(const std::vector<uint32_t>& v, std::size_t from, std::size_t to) {
    double s = 0;
    for (std::size_t i = from; i < to; ++i) s += v[i];
    return s / static_cast<double>(to - from);
}

// Standard deviation of the difference of two spectra over a range (noise without the shape).
double DiffSpread(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, std::size_t from, std::size_t to) {
    double s = 0, s2 = 0;
    for (std::size_t i = from; i < to; ++i) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        s += d;
        s2 += d * d;
    }
    const double n = static_cast<double>(to - from);
    // Mean of the squares less the square of the mean, so a constant offset between the spectra
    // does not count. Differences 3 and 5 give sqrt(17 - 16) = 1.
    return std::sqrt(s2 / n - (s / n) * (s / n));
}

// A time scale of 0 takes away the wait for the exposure; the requested integration time still
// sets the signal level.
Vx640Options Fast(const std::string& sensor = "S11639-01", uint64_t seed = 1) {
    Vx640Options o;
    o.sensor = sensor;
    o.seed = seed;
    o.exposureTimeScale = 0;
    return o;
}

TEST(SpectrumSim, BlackPixelsSitAtTheDarkLevelAndSignalGrowsWithIntegrationTime) {
    // One sensor with 2-byte samples and one with 3-byte samples, so both widths go through the
    // decoder.
    for (const char* sensor : {"S11639-01", "S10420-11XX"}) {
        Vx640Simulator sim(Fast(sensor));
        sim.Start();
        RawPort port(sim.PortPath());
        const SimSensor& s = sim.Sensor();
        const std::size_t len = static_cast<std::size_t>(s.pixels * s.BytesPerSample()) + 10;
        const auto at10 = Decode(port.Exchange(Acquire(10000, 1), len), s.BytesPerSample());
        const auto at20 = Decode(port.Exchange(Acquire(20000, 1), len), s.BytesPerSample());
        ASSERT_EQ(at10.size(), static_cast<std::size_t>(s.pixels)) << sensor;
        ASSERT_EQ(at20.size(), at10.size());

        // Levels are given in 16-bit counts; a 24-bit sample is 256 times larger, so 1020 becomes
        // 261120.
        const double scale = s.bits > 16 ? 256.0 : 1.0;
        // The black pixels lie at both ends, `b` on each side.
        const std::size_t b = static_cast<std::size_t>(s.blackPixels), p = at10.size();
        const double dark10 = Mean(at10, 0, b), trailing10 = Mean(at10, p - b, p);
        EXPECT_NEAR(dark10, 1020 * scale, 30 * scale) << sensor;
        EXPECT_NEAR(trailing10, 1020 * scale, 30 * scale) << sensor;
        // The dark level does not grow with time, so it comes off first. With a dark level of 1020
        // and a signal of 1000, doubling the time would otherwise give 3020 / 2020, about 1.5 and
        // not 2.
        const double active10 = Mean(at10, b, p - b) - dark10;
        const double active20 = Mean(at20, b, p - b) - Mean(at20, 0, b);
        // At least a fifth of the dark level, about 204 counts in 16 bits, which also keeps the
        // next line from dividing by almost nothing.
        EXPECT_GT(active10, 2 * dark10 / 10) << sensor;
        EXPECT_NEAR(active20 / active10, 2.0, 0.1) << sensor;
        // Emission lines stand well above their surroundings.
        const auto peak = *std::max_element(at10.begin(), at10.end());
        // The mean here still includes the dark level, which makes the bound stricter.
        EXPECT_GT(peak, 5 * Mean(at10, b, p - b)) << sensor;
        EXPECT_LE(peak, s.FullScale());
    }
}

TEST(SpectrumSim, NoiseFallsWithAveraging) {
    Vx640Simulator sim(Fast());
    sim.Start();
    RawPort port(sim.PortPath());
    // 4106 bytes are 2048 samples of 2 bytes plus 10 for header and CRC.
    auto shot = [&](uint16_t n) { return Decode(port.Exchange(Acquire(10000, n), 4106), 2); };
    const auto a1 = shot(1), b1 = shot(1), a16 = shot(16), b16 = shot(16);
    // Subtracting two shots taken alike cancels the spectrum's shape and leaves noise. The
    // difference of two independent draws spreads sqrt(2) times as wide as one, but that factor
    // drops out of the ratio below.
    const double single = DiffSpread(a1, b1, 10, 2038);
    const double averaged = DiffSpread(a16, b16, 10, 2038);
    // Makes sure there is noise to average at all.
    EXPECT_GT(single, 5.0);
    EXPECT_NEAR(single / averaged, 4.0, 1.0);  // 1/sqrt(16)
}

TEST(SpectrumSim, SameSeedSameSpectraAndSaturationClips) {
    // Each run builds a new simulator, so the result depends only on the seed and the order of
    // requests. Whole frames are compared, CRC included.
    auto run = [](uint64_t seed) {
        Vx640Simulator sim(Fast("S11639-01", seed));
        sim.Start();
        RawPort port(sim.PortPath());
        std::vector<Bytes> frames;
        for (uint32_t t : {10000u, 10000u, 30000u}) frames.push_back(port.Exchange(Acquire(t, 2), 4106));
        return frames;
    };
    const auto a = run(7), b = run(7), c = run(8);
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a, b);
    EXPECT_NE(a[0], c[0]);
    EXPECT_NE(a[0], a[1]);  // a new acquisition is a new noise draw

    Vx640Simulator sim(Fast());
    sim.Start();
    RawPort port(sim.PortPath());
    // Twenty times the 10000 us used above drives the brightest pixels past 16 bits; they must
    // stop at 65535 and not wrap round to small values.
    const auto bright = Decode(port.Exchange(Acquire(200000, 1), 4106), 2);
    EXPECT_EQ(*std::max_element(bright.begin(), bright.end()), 65535u);
}

TEST(SpectrumSim, WindowOrderAndSourceFollowTheDeviceSettings) {
    Vx640Simulator sim(Fast());
    sim.Start();
    RawPort port(sim.PortPath());
    // Each pixel holds its own index, so a decoded value tells which pixel it came from.
    std::vector<uint32_t> exact(2048);
    std::iota(exact.begin(), exact.end(), 0u);
    std::mutex m;
    std::vector<AcquisitionInfo> asked;
    sim.SetSpectrumSource([&](const AcquisitionInfo& info) {
        // The lock allows the simulator to call the source from another thread than the test's.
        std::lock_guard lock(m);
        asked.push_back(info);
        return exact;
    });
    // First pixel 100, then a count of 50: pixels 100 to 149, in a frame of 50 * 2 + 10 = 110
    // bytes.
    sim.SetItemValue(0x4D, 100);
    sim.SetItemValue(0x4E, 50);
    auto window = Decode(port.Exchange(Acquire(5000, 500), 110), 2);
    ASSERT_EQ(window.size(), 50u);
    EXPECT_EQ(window.front(), 100u);
    EXPECT_EQ(window.back(), 149u);

    // The window stays the same; only the order in which its pixels are sent turns round.
    sim.SetItem(0x24, {0x00, 0xAA});  // reversed output order
    window = Decode(port.Exchange(Acquire(5000, 500), 110), 2);
    ASSERT_EQ(window.size(), 50u);
    EXPECT_EQ(window.front(), 149u);
    EXPECT_EQ(window.back(), 100u);

    sim.SetItemValue(0x4D, 2040);
    sim.SetItemValue(0x4E, 0);  // to the end of the sensor
    // Pixels 2040 to 2047 are 8 samples, so 8 * 2 + 10 = 26 bytes.
    window = Decode(port.Exchange(Acquire(5000, 1), 26), 2);
    EXPECT_EQ(window.size(), 8u);

    std::lock_guard lock(m);
    // One call for each acquisition, however many averages it asks for; the sequence counts from
    // 0.
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].integrationUs, 5000u);
    EXPECT_EQ(asked[0].averages, 128);  // 500 clamped
    EXPECT_FALSE(asked[0].hardwareTriggered);
    EXPECT_EQ(asked[2].sequence, 2u);
}

TEST(SpectrumSim, AcquisitionTakesTheExposureTime) {
    Vx640Options o = Fast();
    o.exposureTimeScale = 1.0;
    Vx640Simulator sim(o);
    sim.Start();
    RawPort port(sim.PortPath());
    port.Write(Acquire(100000, 3));  // 300 ms of exposure
    // Looks at half the exposure time. As nothing arrives, no byte is taken from the frame that
    // the next Read expects whole.
    EXPECT_TRUE(port.Read(1, 150ms).empty());
    EXPECT_EQ(port.Read(4106, 3000ms).size(), 4106u);
}

TEST(SpectrumSim, HardwareTriggerFiresAfterItsDelayOrOnDemand) {
    Vx640Options o = Fast();
    o.triggerDelay = std::chrono::milliseconds(300);
    Vx640Simulator sim(o);
    sim.Start();
    RawPort port(sim.PortPath());
    const Bytes request = testkit::golden::kHardwareTrigger;
    port.Write(request);
    // Half the trigger delay has passed and nothing may have been sent yet.
    EXPECT_TRUE(port.Read(1, 150ms).empty());
    EXPECT_EQ(port.Read(4106, 3000ms).size(), 4106u);

    // Without a delay no trigger comes by itself: the request stays pending until FireTrigger.
    sim.SetTriggerDelay(std::nullopt);
    port.Write(request);
    EXPECT_TRUE(port.Read(1, 300ms).empty());
    sim.FireTrigger();
    const Bytes reply = port.Read(4106, 3000ms);
    ASSERT_EQ(reply.size(), 4106u);
    // The reply carries the item of the triggered request, 0B, and the payload length 10 00, which
    // is 4096 = 2048 * 2.
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 8), H("01 A5 00 0B 00 00 10 00"));
}

}  // namespace
}  // namespace corvane::sim::test
