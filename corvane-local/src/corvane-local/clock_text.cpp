#include "corvane-local/clock_text.hpp"

#include <chrono>
#include <cstdio>

namespace corvane::local {

std::string catalogue_time_text(time::SystemTime at) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(at.time_since_epoch());
  auto seconds_part = floor<seconds>(since_epoch);
  const long long nanos = (since_epoch - seconds_part).count();
  const sys_days day = floor<days>(sys_seconds(seconds_part));
  const year_month_day date(day);
  const hh_mm_ss<seconds> clock(sys_seconds(seconds_part) - day);
  char text[64];
  int length = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lld",
                             static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                             static_cast<unsigned>(date.day()),
                             static_cast<long long>(clock.hours().count()),
                             static_cast<long long>(clock.minutes().count()),
                             static_cast<long long>(clock.seconds().count()));
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      length += std::snprintf(text + length, sizeof text - length, ".%03lld", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      length += std::snprintf(text + length, sizeof text - length, ".%06lld", nanos / 1'000);
    } else {
      length += std::snprintf(text + length, sizeof text - length, ".%09lld", nanos);
    }
  }
  return std::string(text, static_cast<std::size_t>(length)) + "+00:00";
}

std::string catalogue_now_text() { return catalogue_time_text(time::system_clock().now_system()); }

}  // namespace corvane::local
