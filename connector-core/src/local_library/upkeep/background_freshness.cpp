#include "local_library/upkeep/background_freshness.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <system_error>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/thread_name.hpp"
#include "corvane-local/catalog/model.hpp"
#include "corvane-local/config.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/io.hpp"
#include "local_library/upkeep/boot_catalog_scan.hpp"
#include "local_library/writes/catalog_reset_priority.hpp"
#include "local_library/library_runtime.hpp"
#include "local_library/engine_handle/library_sqlite.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/upkeep/quiet_open.hpp"
#include "local_library/scan_orchestration/scan_execution.hpp"
#include "local_library/scan_orchestration/scan_session.hpp"
#include "local_library/scan_orchestration/scan_storage_stall.hpp"
#include "local_library/sources/source_walk_state.hpp"
#include "local_library/upkeep/stoppable_sleep.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::local_library::background_freshness {
namespace {

namespace freshness = local::scanner::freshness;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "corvane_connector_core::local_library::background_freshness";

bool reset_latched(const local_core_adapter::LocalCoreHandle& core) {
  return catalog_reset_priority::catalog_reset_latched(core) || local::io::catalog_reset_priority(*core.scan_session);
}

bool scan_active(local_core_adapter::LocalCoreHandle& core) {
  return commands::scan_slot_held(core) || scan_session::library_scan_session_active(core);
}

// The engine's folder record for a source path, created when the source has none yet.
Result<std::pair<local_core_adapter::SharedLibrary, std::int64_t>> folder_for(local_core_adapter::LocalCoreHandle& core,
                                                                              const std::string& path,
                                                                              std::string_view upsert_failure) {
  if (reset_latched(core)) return Error("parked for catalog reset");
  auto engine = local_core_adapter::local_core(core);
  if (!engine) return std::move(engine).error();
  auto folder = (*engine)->add_folder(path);
  if (!folder) return Error(fmt::format(fmt::runtime(upsert_failure), path, folder.error().message));
  return std::pair{std::move(*engine), folder->id};
}

void wait_for_quiet_open(const local_core_adapter::LocalCoreHandle& core, std::stop_token stop) {
  for (std::uint32_t polls = 0; polls < kQuietOpenPollLimit; ++polls) {
    if (quiet_open_wait_over(polls, quiet_open::quiet_open_state(core))) return;
    if (!sleep_unless_stopped(stop, kQuietOpenPoll)) return;
  }
}

void run_periodic_task(const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core, std::stop_token stop) {
  wait_for_quiet_open(*core, stop);
  // Anchors in the past, so that the first tick covers both classes at once.
  Clock::time_point local_anchor = Clock::now() - kLocalPeriod;
  Clock::time_point network_anchor = Clock::now() - kNetworkPeriod;
  while (!stop.stop_requested()) {
    const DueClasses due = due_classes(Clock::now(), local_anchor, network_anchor);
    if (due.local || due.network) {
      Status passed;
      try {
        passed = run_background_freshness_pass(core, due.local, due.network, stop);
      } catch (const std::exception& failure) {
        passed = Error(std::string("freshness pass task failed: ") + failure.what());
      }
      if (!passed) CORVANE_LOG_WARN(kTarget, "[freshness] background pass: {}", passed.error().message);
      const Clock::time_point now = Clock::now();
      if (due.local) local_anchor = now;
      if (due.network) network_anchor = now;
    }
    if (!sleep_unless_stopped(stop, kLocalPeriod)) return;
  }
}

// One covered source of a pass: stop, skip or go on.
enum class SourceStep { next, stop };

Result<SourceStep> verify_source(const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core,
                                 const scan_orchestration::ScanSource& source, std::stop_token stop) {
  if (scan_storage_stall::source_backoff_active(core->scan_stalls, source.id)) {
    CORVANE_LOG_INFO(kTarget, "[freshness] skip source {} \u2014 session backoff active", source.id);
    return SourceStep::next;
  }
  auto decision = evaluate_source_freshness(*core, source.path);
  if (!decision) return std::move(decision).error();
  log_freshness_verdict(source.id, source.path, *decision);
  const bool unchanged = std::holds_alternative<freshness::Unchanged>(*decision);
  if (!unchanged && source_walk_state::source_completed_empty_walk_should_skip_rescan(source.id) &&
      !empty_source_needs_rescan(*core, source.path)) {
    (void)touch_source_last_verified(*core, source.path);
    return SourceStep::next;
  }
  if (unchanged) {
    if (touch_source_last_verified(*core, source.path)) {
      CORVANE_LOG_INFO(kTarget, "[freshness] source {} unchanged \u2014 zero rewalk", source.id);
    }
    return SourceStep::next;
  }
  if (const auto* walk = std::get_if<freshness::IncrementalWalk>(&*decision)) {
    CORVANE_LOG_INFO(kTarget, "[freshness] source {} \u2014 incremental walk ({} subtree(s))", source.id,
                     walk->subtree_roots.size());
  } else {
    if (local::config::is_network_library_path(source.path)) {
      CORVANE_LOG_INFO(kTarget, "[freshness] source {} \u2014 network share change detected; deferring walk 5s",
                       source.id);
      if (!sleep_unless_stopped(stop, kNetworkWalkDelay)) return SourceStep::stop;
    }
    CORVANE_LOG_INFO(kTarget, "[freshness] source {} \u2014 scheduling verification walk", source.id);
  }
  if (stop.stop_requested()) return SourceStep::stop;
  // The owner's stop cancels the scan the pass waits on: the app's exit does not wait out a rescan.
  std::stop_callback cancel_on_stop(stop, [&core] { commands::local_library_cancel_scan(*core); });
  if (Status scanned = schedule_freshness_scan(core, {source}); !scanned) return std::move(scanned).error();
  return SourceStep::next;
}

}  // namespace

Result<std::vector<scan_orchestration::ScanSource>> collect_covered_sources_for_freshness(
    local_core_adapter::LocalCoreHandle& core) {
  if (Status gate = commands::ensure_library_read_initialized(core); !gate)
    return std::move(gate).error();
  auto listed = sources::read_sources_json();
  const std::vector<sources::LibrarySource> list = listed ? std::move(*listed) : std::vector<sources::LibrarySource>{};
  auto db = library_sqlite::open_library_connection(true);
  if (!db) return std::move(db).error();
  std::vector<scan_orchestration::ScanSource> covered;
  for (const sources::LibrarySource& source : list) {
    if (!boot_catalog_scan::source_reachable(source)) continue;
    auto needs_walk = boot_catalog_scan::source_needs_boot_catalog_walk(core.scan_stalls, *db, source);
    if (needs_walk && !*needs_walk) covered.push_back({source.id, source.path, std::nullopt});
  }
  return covered;
}

Result<FreshnessDecision> evaluate_source_freshness(local_core_adapter::LocalCoreHandle& core,
                                                    const std::string& path) {
  auto folder = folder_for(core, path, "freshness folder upsert failed for {}: {}");
  if (!folder) return std::move(folder).error();
  auto decision = freshness::evaluate_freshness(*folder->first, folder->second, path);
  if (!decision) return Error(fmt::format("freshness evaluate failed for {}: {}", path, decision.error().message));
  return std::move(*decision);
}

Status touch_source_last_verified(local_core_adapter::LocalCoreHandle& core, const std::string& path) {
  auto folder = folder_for(core, path, "freshness touch folder upsert failed for {}: {}");
  if (!folder) return std::move(folder).error();
  if (Status touched = freshness::touch_source_last_verified(*folder->first, folder->second); !touched) {
    return Error(fmt::format("freshness touch failed for {}: {}", path, touched.error().message));
  }
  return {};
}

bool empty_source_needs_rescan(local_core_adapter::LocalCoreHandle& core, const std::string& path) {
  auto folder = folder_for(core, path, "freshness folder upsert failed for {}: {}");
  if (!folder) return false;
  auto changed = freshness::classify_non_root_subtree_change(*folder->first, folder->second, path);
  return changed && changed->has_value();
}

Status schedule_freshness_scan(const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core,
                               const std::vector<scan_orchestration::ScanSource>& sources) {
  if (scan_active(*core)) return {};
  auto reply = commands::execute_local_library_scan(core, sources, false);
  if (!reply) return std::move(reply).error();
  return {};
}

void log_freshness_verdict(std::string_view source_id, std::string_view path, const FreshnessDecision& decision) {
  const std::string_view verdict = freshness::decision_label(decision);
  nlohmann::json data{{"source_id", source_id}, {"path", path}, {"verdict", verdict}};
  if (const auto* walk = std::get_if<freshness::IncrementalWalk>(&decision)) {
    CORVANE_LOG_INFO(kTarget, "[freshness] source {} verdict=incremental_walk path={} subtrees={}", source_id, path,
                     walk->subtree_roots.size());
    data["subtree_count"] = walk->subtree_roots.size();
  } else {
    CORVANE_LOG_INFO(kTarget, "[freshness] source {} verdict={} path={}", source_id, verdict, path);
  }
  diagnostic_log::log("info", "library", "freshness_verdict", data);
}

Result<std::vector<std::pair<std::string, std::string>>> source_last_verified_map(
    local_core_adapter::LocalCoreHandle& core) {
  if (Status gate = commands::ensure_library_read_initialized(core); !gate)
    return std::move(gate).error();
  auto engine = local_core_adapter::local_core(core);
  if (!engine) return std::move(engine).error();
  auto listed = sources::read_sources_json();
  const std::vector<sources::LibrarySource> list = listed ? std::move(*listed) : std::vector<sources::LibrarySource>{};
  std::vector<std::pair<std::string, std::string>> map;
  for (const sources::LibrarySource& source : list) {
    if (!boot_catalog_scan::source_reachable(source)) continue;
    auto folder = (*engine)->add_folder(source.path);
    if (!folder) {
      return Error(fmt::format("last_verified folder upsert failed for {}: {}", source.path, folder.error().message));
    }
    auto verified = freshness::last_verified_at(**engine, folder->id);
    if (!verified) return Error(fmt::format("last_verified read failed for {}: {}", source.path, verified.error().message));
    if (*verified) map.emplace_back(source.path, std::move(**verified));
  }
  return map;
}

Status run_background_freshness_pass(const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core, bool local_due,
                                     bool network_due, std::stop_token stop) {
  if (scan_active(*core)) {
    CORVANE_LOG_DEBUG(kTarget, "[freshness] skipped \u2014 catalog scan already active");
    return {};
  }
  auto covered = collect_covered_sources_for_freshness(*core);
  if (!covered) return std::move(covered).error();
  if (covered->empty()) {
    CORVANE_LOG_DEBUG(kTarget, "[freshness] no covered sources need background verification");
    return {};
  }
  CORVANE_LOG_INFO(kTarget, "[freshness] background pass \u2014 {} covered source(s)", covered->size());
  for (const scan_orchestration::ScanSource& source : *covered) {
    const bool network = local::config::is_network_library_path(source.path);
    if (network ? !network_due : !local_due) continue;
    if (reset_latched(*core)) {
      CORVANE_LOG_INFO(kTarget, "[freshness] stopping \u2014 catalog reset priority active");
      return {};
    }
    if (scan_active(*core)) {
      CORVANE_LOG_DEBUG(kTarget, "[freshness] stopping \u2014 scan started during background pass");
      return {};
    }
    auto step = verify_source(core, source, stop);
    if (!step) return std::move(step).error();
    if (*step == SourceStep::stop) return {};
  }
  return {};
}

bool quiet_open_wait_over(std::uint32_t polls_before, std::uint8_t quiet_open_state) {
  if (quiet_open_state == quiet_open::kSettledUnchanged || quiet_open_state == quiet_open::kSettledAfterWork) {
    return true;
  }
  return polls_before >= kQuietOpenNotStartedPolls && quiet_open_state != quiet_open::kRunning;
}

DueClasses due_classes(Clock::time_point now, Clock::time_point local_anchor, Clock::time_point network_anchor) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  return {duration_cast<seconds>(now - local_anchor) >= kLocalPeriod,
          duration_cast<seconds>(now - network_anchor) >= kNetworkPeriod};
}

void spawn_background_freshness_pass(LibraryRuntime& library, runtime::BackgroundTasks& tasks) {
  if (library.freshness_started.exchange(true)) return;
  auto started =
      tasks.spawn("freshness", [core = library.core](std::stop_token stop) { run_periodic_task(core, stop); });
  if (!started) CORVANE_LOG_WARN(kTarget, "[freshness] periodic task not started: {}", started.error().message);
}

}  // namespace corvane::local_library::background_freshness
