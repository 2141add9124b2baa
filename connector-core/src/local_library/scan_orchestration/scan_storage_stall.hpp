#pragma once
// Sources whose storage stopped answering during a walk: from the third stall in one scan
// session a source is backed off for 30 minutes, and scans and upkeep passes skip it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/poison_mutex.hpp"

namespace corvane::local_library::scan_storage_stall {

inline constexpr std::uint32_t kBackoffFromStall = 3;
inline constexpr std::chrono::seconds kBackoffLength{1800};

struct SourceSessionBackoff {
  std::string source_id;
  std::uint32_t stall_count = 0;
  std::optional<std::string> message;
  std::uint64_t backoff_remaining_secs = 0;
};

// Where one source stands in this scan session.
struct SourceStallState {
  std::optional<std::string> message;
  std::optional<std::chrono::steady_clock::time_point> backoff_end;
  std::uint32_t stall_count = 0;
};
// The session's stalls by source id, and the scan supervisor's forced finishes that reclaimed
// nothing: from the third the scan is stuck and the page is told to restart. The library's
// handle keeps one for the program.
struct SessionStalls {
  PoisonMutex<std::map<std::string, SourceStallState>> sources;
  std::atomic<std::uint64_t> force_fail_misses{0};
  std::atomic<bool> stuck_restart{false};
};

std::uint32_t record_source_stall(SessionStalls& stalls, const std::string& source_id, const std::string& source_path);
std::optional<std::string> source_stall_message(SessionStalls& stalls, const std::string& source_id);
bool source_backoff_active(SessionStalls& stalls, const std::string& source_id);
std::vector<SourceSessionBackoff> active_session_backoffs(SessionStalls& stalls);
bool clear_source_session_backoff(SessionStalls& stalls, const std::string& source_id);
bool reset_scan_stall_session_state(SessionStalls& stalls);
bool session_backoff_active_for_any_source(SessionStalls& stalls);

}  // namespace corvane::local_library::scan_storage_stall
