/*
 * Formats a UTC time point as text by flooring it to 100 ns ticks and splitting those into a
 * calendar date and the time within that day.
 */
#include "update/round_trip_time.hpp"

#include <cstdio>

namespace corvane::update {

std::string FormatRoundTrip(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    using Ticks = duration<int64_t, std::ratio<1, 10'000'000>>;  // 100 ns, the precision printed
    const auto ticks = floor<Ticks>(time);
    // Flooring rounds towards the past, so times before 1970 still leave a non-negative time of
    // day: tick -1 becomes 1969-12-31 at 23:59:59.9999999.
    const auto day = floor<days>(ticks);
    const year_month_day date{day};
    const hh_mm_ss<Ticks> clock{ticks - day};
    const auto fraction = (clock.subseconds()).count();
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%07lld+00:00", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()), static_cast<long long>(fraction));
    return text;
}

}  // namespace corvane::update
