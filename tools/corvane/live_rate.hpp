// The rate of a stream's live line: spectra per second over the last few seconds, computed at any
// moment (not only when a spectrum arrives), so that it falls when spectra stop coming.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

namespace corvane::tool {

class LiveRate {
public:
    using Clock = std::chrono::steady_clock;

    explicit LiveRate(Clock::time_point started, Clock::duration window = std::chrono::seconds(5))
        : started_(started), window_(window) {}

    void Arrived(Clock::time_point when) {
        ++received_;
        arrivals_.push_back(when);
        while (arrivals_.size() > 2 && when - arrivals_.front() > window_) arrivals_.pop_front();
    }

    // Spectra per second at `now`. With regular arrivals this is their rate at every moment:
    // the intervals in the window over the time they span, with the interval still running
    // counted in proportion until it is longer than the mean one; after that the rate falls as
    // the gap grows. Before two arrivals are in the window it is the average since the start.
    double At(Clock::time_point now) const {
        const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
        if (arrivals_.size() < 2) {
            const double elapsed = seconds(now - started_);
            return elapsed > 0 ? static_cast<double>(received_) / elapsed : 0.0;
        }
        const double intervals = static_cast<double>(arrivals_.size() - 1);
        const double span = seconds(arrivals_.back() - arrivals_.front());
        if (span <= 0) return 0.0;
        const double mean = span / intervals;
        const double gap = seconds(now - arrivals_.back());
        const double running = gap < mean ? gap / mean : 1.0;
        return (intervals + running) / (span + gap);
    }

    int64_t Received() const { return received_; }

private:
    Clock::time_point started_;
    Clock::duration window_;
    int64_t received_ = 0;
    std::deque<Clock::time_point> arrivals_;
};

}  // namespace corvane::tool
