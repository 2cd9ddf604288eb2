// The stream's live rate against arrival times made up for the cases that matter.
#include <gtest/gtest.h>

#include <chrono>

#include "tools/corvane/live_rate.hpp"

namespace {

using corvane::tool::LiveRate;
using namespace std::chrono_literals;

TEST(LiveRate, RegularArrivalsGiveTheirRateAtEveryMoment) {
    struct Case {
        const char* name;
        std::chrono::microseconds interval;
        double rate;
    };
    for (const Case c : {Case{"115200 baud, 2048 pixels", 400000us, 2.5}, Case{"4096 pixels", 769231us, 1.3},
                         Case{"pseudo-terminal speed", 2500us, 400.0}}) {
        SCOPED_TRACE(c.name);
        const auto start = LiveRate::Clock::time_point{} + 1h;
        LiveRate rate(start);
        auto t = start;
        for (int i = 0; i < 200; ++i) {
            t += c.interval;
            rate.Arrived(t);
            if (i < 3) continue;
            // Just after an arrival, half-way to the next and just before it.
            for (double f : {0.0, 0.5, 0.99})
                EXPECT_NEAR(rate.At(t + std::chrono::duration_cast<LiveRate::Clock::duration>(c.interval * f)), c.rate,
                            c.rate * 0.01);
        }
    }
}

TEST(LiveRate, FallsWhenSpectraStopAndStartsFromTheAverage) {
    const auto start = LiveRate::Clock::time_point{} + 1h;
    LiveRate rate(start);
    EXPECT_EQ(rate.At(start + 1s), 0.0);
    rate.Arrived(start + 400ms);
    EXPECT_NEAR(rate.At(start + 500ms), 2.0, 1e-9);  // one spectrum in half a second
    auto t = start + 400ms;
    for (int i = 0; i < 20; ++i) rate.Arrived(t += 400ms);
    EXPECT_NEAR(rate.At(t), 2.5, 1e-9);
    EXPECT_LT(rate.At(t + 2s), 2.0);  // five spectra missed
    EXPECT_LT(rate.At(t + 20s), rate.At(t + 2s));
    EXPECT_EQ(rate.Received(), 21);
}

}  // namespace
