#pragma once
// Time: RFC 3339 texts and an injectable clock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace corvane::time {

using SystemTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

// Local time with three fractional digits and a numeric offset: 2026-12-16T21:04:05.123+01:00.
std::string rfc3339_local_millis(SystemTime at);
// UTC with three fractional digits and a Z: 2026-12-16T20:04:05.123Z.
std::string rfc3339_utc_millis(SystemTime at);
// UTC with whole seconds and a Z: 2026-12-16T20:04:05Z.
std::string rfc3339_utc_seconds(SystemTime at);

std::int64_t unix_seconds(SystemTime at);
std::int64_t unix_millis(SystemTime at);

// The one clock. Timers, polls and boundaries take a Clock so tests can move time by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime now_system() const = 0;
  virtual SteadyTime now_steady() const = 0;
};

// The real clocks of the machine.
const Clock& system_clock();

// A clock that only moves when told to.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(SystemTime start_system = SystemTime{std::chrono::seconds(1'700'000'000)});
  SystemTime now_system() const override;
  SteadyTime now_steady() const override;
  void advance(std::chrono::nanoseconds by);

 private:
  mutable std::mutex mutex_;
  SystemTime system_;
  SteadyTime steady_;
};

}  // namespace corvane::time
