#pragma once
// What a fake peer saw, as JSON lines appended to a file the test names (--log FILE): one
// object per line, each with "seq" (counting from 1), "kind", "mono_ms" (CLOCK_MONOTONIC in
// milliseconds: the clock a test reads as std::chrono::steady_clock) and "unix_ms". Lines are
// appended whole, one at a time, so a test may read the file while the peer runs.

#include <cstdint>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::peers {

class EventLog {
 public:
  // Without a path nothing is written (the peer was started without --log).
  explicit EventLog(std::string path = {});
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Adds "seq", "kind" and the two clocks to `fields` and appends the line; returns "seq".
  std::uint64_t write(std::string_view kind, nlohmann::ordered_json fields = nlohmann::ordered_json::object());

  bool enabled() const { return descriptor_ >= 0; }

  static std::int64_t monotonic_ms();
  static std::int64_t unix_ms();

 private:
  int descriptor_ = -1;
  std::mutex mutex_;  // keeps "seq" in file order
  std::uint64_t next_seq_ = 1;
};

}  // namespace corvane::peers
