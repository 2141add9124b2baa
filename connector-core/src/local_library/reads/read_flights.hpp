#pragma once
// The coalesced, time-limited catalogue reads one program has in flight: the claimed keys and
// the burst state of the time-out log lines. The program keeps one (its LibraryRuntime holds
// it); every read in flight holds it too, so a late timer or a read finishing after the owner
// let go still finds it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace corvane::local_library::read_governance {

class SingleFlightEntry;

struct ReadTimeoutLog {
  std::chrono::steady_clock::time_point last_line = std::chrono::steady_clock::now();
  std::uint64_t count = 0;
  bool first_line_written = false;
};

struct ReadFlights {
  std::mutex mutex;  // guards by_key; callers join an entry under it
  std::map<std::string, std::shared_ptr<SingleFlightEntry>, std::less<>> by_key;
  std::mutex timeout_log_mutex;  // guards timeout_log
  ReadTimeoutLog timeout_log;
};

}  // namespace corvane::local_library::read_governance
