#include "local_library/upkeep/boot_catalog_scan.hpp"

#include <exception>
#include <stop_token>

#include "corvane-local/catalog/catalog_counts.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/scan_orchestration/scan_execution.hpp"
#include "local_library/scan_orchestration/scan_session.hpp"
#include "local_library/scan_orchestration/scan_storage_stall.hpp"
#include "local_library/sources/source_walk_state.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::local_library::boot_catalog_scan {


namespace {

constexpr std::string_view kTarget = "corvane_connector_core::local_library::boot_catalog_scan";

}  // namespace

bool source_reachable(const sources::LibrarySource& source) {
  return source.status != "offline" && source.status != "auth_failed" && source.status != "unmounted";
}

void spawn_boot_catalog_scan_if_needed(const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core) {
  if (core->boot_scan_triggers.fetch_add(1) >= kTriggerBudget) {
    CORVANE_LOG_INFO(kTarget, "[boot-scan] skipped — per-process trigger budget exhausted ({})", kTriggerBudget);
    return;
  }
  if (core->boot_scan_in_flight.exchange(true)) {
    CORVANE_LOG_DEBUG(kTarget, "[boot-scan] skipped — boot scan already in flight");
    return;
  }
  // The scan it starts is a task of the same handle: a stop cancels that scan, which answers
  // this one.
  const Status started = core->tasks.spawn("boot-scan", [core](std::stop_token stop) {
    if (stop.stop_requested()) {
      core->boot_scan_in_flight.store(false);
      return;
    }
    run_boot_catalog_scan(core);
  });
  if (!started) {
    core->boot_scan_in_flight.store(false);
    CORVANE_LOG_WARN(kTarget, "[boot-scan] not started: {}", started.error().message);
  }
}

void run_boot_catalog_scan(const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core) {
  std::optional<std::string> error;
  try {
    if (commands::scan_slot_held(*core) || scan_session::library_scan_session_active(*core)) {
      CORVANE_LOG_DEBUG(kTarget, "[boot-scan] skipped — catalog scan already active");
    } else if (auto uncovered = collect_uncovered_scan_sources(*core); !uncovered) {
      error = uncovered.error().message;
    } else if (uncovered->empty()) {
      CORVANE_LOG_DEBUG(kTarget, "[boot-scan] all registered sources have catalog coverage or completed-empty walk");
    } else {
      CORVANE_LOG_INFO(kTarget, "[boot-scan] {} registered source(s) need catalog walk — starting scan", uncovered->size());
      diagnostic_log::log("info", "library",
                          fmt::format("Boot catalog scan: {} source(s) with zero catalog coverage", uncovered->size()));
      if (auto scanned = commands::execute_local_library_scan(core, *uncovered, false); !scanned) {
        error = scanned.error().message;
      }
    }
  } catch (const std::exception& failure) {
    error = std::string("boot scan source collection task failed: ") + failure.what();
  }
  core->boot_scan_in_flight.store(false);
  if (error) CORVANE_LOG_WARN(kTarget, "[boot-scan] {}", *error);
}

Result<std::vector<scan_orchestration::ScanSource>> collect_uncovered_scan_sources(
    local_core_adapter::LocalCoreHandle& core) {
  auto listed = sources::read_sources_json();
  std::vector<sources::LibrarySource> list = listed ? std::move(*listed) : std::vector<sources::LibrarySource>{};
  auto engine = local_core_adapter::local_core(core);
  if (!engine) return std::move(engine).error();
  auto reader = (*engine)->read_connection();
  return uncovered_scan_sources_from_registry(core.scan_stalls, *reader, list);
}

std::vector<scan_orchestration::ScanSource> uncovered_scan_sources_from_registry(
    scan_storage_stall::SessionStalls& stalls, sqlite::Database& db, const std::vector<sources::LibrarySource>& list) {
  std::vector<scan_orchestration::ScanSource> uncovered;
  for (const auto& source : list) {
    if (!source_reachable(source)) continue;
    auto needs = source_needs_boot_catalog_walk(stalls, db, source);
    if (!needs || *needs) uncovered.push_back({source.id, source.path, std::nullopt});
  }
  return uncovered;
}

Result<bool> source_needs_boot_catalog_walk(scan_storage_stall::SessionStalls& stalls, sqlite::Database& db,
                                            const sources::LibrarySource& source) {
  if (source_walk_state::source_completed_walk_is_current(source)) {
    CORVANE_LOG_INFO(kTarget, "[boot-scan] skip source {} — completed walk current outcome=Some(\"{}\")", source.id,
                     source.last_walk_outcome.value_or(""));
    return false;
  }
  if (scan_storage_stall::source_backoff_active(stalls, source.id)) return false;
  auto count = count_present_files_for_source_prefix(db, source.path);
  if (!count) return std::move(count).error();
  return *count <= 0;
}

Result<std::int64_t> count_present_files_for_source_prefix(sqlite::Database& db, const std::string& path) {
  std::string prefix = path;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  prefix += '/';
  auto count = local::catalog_counts::count_present_files_with_prefix(db, prefix);
  if (!count) return Error(fmt::format("count source files failed for {}: {}", path, count.error().message));
  return *count;
}

}  // namespace corvane::local_library::boot_catalog_scan
