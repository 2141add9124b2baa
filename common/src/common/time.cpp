#include "common/time.hpp"

#include <ctime>

#include <fmt/format.h>

namespace corvane::time {
namespace {

struct Split {
  std::time_t seconds;
  int millis;
};

Split split(SystemTime at) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch());
  std::int64_t millis = since_epoch.count();
  std::int64_t seconds = millis / 1000;
  int rest = static_cast<int>(millis % 1000);
  if (rest < 0) {
    rest += 1000;
    seconds -= 1;
  }
  return {static_cast<std::time_t>(seconds), rest};
}

std::string format_date_time(const std::tm& parts) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", parts.tm_year + 1900, parts.tm_mon + 1,
                     parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

}  // namespace

std::string rfc3339_local_millis(SystemTime at) {
  const Split when = split(at);
  std::tm parts{};
  ::localtime_r(&when.seconds, &parts);
  const long offset_seconds = parts.tm_gmtoff;
  const char sign = offset_seconds < 0 ? '-' : '+';
  const long magnitude = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  return fmt::format("{}.{:03}{}{:02}:{:02}", format_date_time(parts), when.millis, sign,
                     magnitude / 3600, (magnitude % 3600) / 60);
}

std::string rfc3339_utc_millis(SystemTime at) {
  const Split when = split(at);
  std::tm parts{};
  ::gmtime_r(&when.seconds, &parts);
  return fmt::format("{}.{:03}Z", format_date_time(parts), when.millis);
}

std::string rfc3339_utc_seconds(SystemTime at) {
  const Split when = split(at);
  std::tm parts{};
  ::gmtime_r(&when.seconds, &parts);
  return format_date_time(parts) + "Z";
}

std::int64_t unix_seconds(SystemTime at) {
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

std::int64_t unix_millis(SystemTime at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

namespace {

class MachineClock final : public Clock {
 public:
  SystemTime now_system() const override { return std::chrono::system_clock::now(); }
  SteadyTime now_steady() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& system_clock() {
  static const MachineClock clock;
  return clock;
}

VirtualClock::VirtualClock(SystemTime start_system)
    : system_(start_system), steady_(SteadyTime{std::chrono::hours(1)}) {}

SystemTime VirtualClock::now_system() const {
  std::lock_guard lock(mutex_);
  return system_;
}

SteadyTime VirtualClock::now_steady() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

void VirtualClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mutex_);
  system_ += std::chrono::duration_cast<SystemTime::duration>(by);
  steady_ += std::chrono::duration_cast<SteadyTime::duration>(by);
}

}  // namespace corvane::time
