#pragma once
// The library's self-test: one run exercises the catalogue as the web view does, reads a few
// counters and checks that an album's stable id survives a round trip through the album detail,
// then stores one status row ("ok", "degraded" or "failed") or, while a scan or a repair runs,
// defers to a retry once the scan is idle. Runs within a 2-second budget.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::local_library::health {

inline constexpr std::chrono::seconds kHealthBudget{2};

struct HealthSummary {
  bool smoke_ok = false;
  std::int64_t version = 0;
  std::int64_t stats_albums = 0;
  bool scan_history_exists = false;
  bool roundtrip_ok = false;
  bool roundtrip_busy = false;
  std::int64_t mapped_legacy_count = 0;
  std::int64_t unresolved_legacy_count = 0;
  std::int64_t failed_checks = 0;
  std::optional<std::string> message;
};

struct RoundtripPassed {};
struct RoundtripNotApplicable {
  std::string reason;
};
struct RoundtripMismatch {
  std::string expected, got;
};
struct RoundtripBusy {};
struct RoundtripFailed {
  std::string detail;
};
using RoundtripDetail =
    std::variant<RoundtripPassed, RoundtripNotApplicable, RoundtripMismatch, RoundtripBusy, RoundtripFailed>;

// One run, blocking.
Result<HealthSummary> run_health_check_body(local_core_adapter::LocalCoreHandle& core);
RoundtripDetail stable_id_roundtrip_once(local_core_adapter::LocalCoreHandle& core, std::int64_t album_count);
// Stores, or defers and schedules the retry on a task of `core`; logs.
void apply_health_check_result(const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core,
                               const Result<HealthSummary>& outcome, std::chrono::steady_clock::time_point started);
Status set_health_status(std::string_view status, const std::optional<std::string>& message, std::int64_t mapped,
                         std::int64_t unresolved);

// One run under the budget, on a task of `core` and a thread of its own for the body; returns
// at once. The handle's stop ends the run's wait, and nothing is applied then. The body holds a
// share of `core`: one given up after the budget keeps the handle alive until it ends.
void run_health_check_async(const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core);
// Scans finishing start a run only on the handle of the program that enabled the check.
void enable_health_check_after_scans(local_core_adapter::LocalCoreHandle& core);
void run_health_check_after_scan_complete(const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core);

bool is_lock_contention(std::string_view text);

// A check that learnt nothing of the catalogue (no album, no track, its reads busy) while no scan
// ran is a start-up wedged in the engine: the diagnostic "init_wedge_census" records it.
void emit_init_wedge_census_if_applicable(std::int64_t albums, std::int64_t tracks, bool roundtrip_busy,
                                          bool scan_active);

}  // namespace corvane::local_library::health
