#include "service_quiet_open.hpp"

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "corvane-local/io.hpp"
#include "covers/thumb_backfill.hpp"
#include "local_library/boot_catalog_scan.hpp"
#include "local_library/commands/catalog_stats.hpp"
#include "local_library/library_sqlite.hpp"
#include "local_library/library_write_init.hpp"
#include "local_library/local_core_adapter.hpp"
#include "local_library/scan_execution.hpp"
#include "local_library/scan_materialize.hpp"
#include "local_library/scan_orchestrator.hpp"
#include "local_library/scan_session.hpp"
#include "local_library/scan_storage_stall.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::service_quiet_open {
namespace {

constexpr std::string_view kQuietOpenTarget = "corvane_connector_core::local_library::quiet_open";
constexpr std::string_view kFreshnessTarget = "corvane_connector_core::local_library::background_freshness";

constexpr std::uint8_t kRunning = 1;
constexpr std::uint8_t kSettledUnchanged = 2;
constexpr std::uint8_t kSettledAfterWork = 3;

std::atomic<std::uint8_t>& state_byte() {
  static std::atomic<std::uint8_t> state{0};
  return state;
}

void settle(std::uint8_t state) {
  // The state first, then the event: a poller never sees the event before the state.
  state_byte().store(state);
  diagnostic_log::log("info", "library", "quiet_open_settled", {{"unchanged", state == kSettledUnchanged}});
}

Error digest_unavailable() { return Error("digest check not available yet"); }

QuietOpenNeighbours with_defaults(QuietOpenNeighbours n) {
  if (!n.begin) {
    n.begin = [] {
      state_byte().store(kRunning);
      diagnostic_log::log("info", "library", "quiet_open_begin");
    };
  }
  if (!n.finish_unchanged) n.finish_unchanged = [] { settle(kSettledUnchanged); };
  if (!n.finish_after_work) n.finish_after_work = [] { settle(kSettledAfterWork); };
  if (!n.running) n.running = [] { return state_byte().load() == kRunning; };
  if (!n.settled_after_work) n.settled_after_work = [] { return state_byte().load() == kSettledAfterWork; };
  if (!n.collect_covered_sources_for_freshness) {
    n.collect_covered_sources_for_freshness = []() -> Result<std::vector<scanner::ScanSource>> {
      return digest_unavailable();
    };
  }
  if (!n.evaluate_source_freshness) {
    n.evaluate_source_freshness = [](const std::string&) -> Result<FreshnessDecision> { return digest_unavailable(); };
  }
  if (!n.touch_source_last_verified) n.touch_source_last_verified = [](const std::string&) -> Status {
    return digest_unavailable();
  };
  return n;
}

struct NeighbourSlot {
  std::mutex mutex;
  QuietOpenNeighbours neighbours = with_defaults({});  // guarded by mutex
};
NeighbourSlot& slot() {
  static NeighbourSlot instance;
  return instance;
}
QuietOpenNeighbours current() {
  std::lock_guard lock(slot().mutex);
  return slot().neighbours;
}

// Empty when the album count is 0 or cannot be read.
Result<bool> catalog_empty() {
  if (Status gate = local_library::commands::ensure_library_read_initialized(); !gate) return std::move(gate).error();
  auto db = local_library::library_sqlite::open_library_connection(true);
  if (!db) return std::move(db).error();
  auto albums = local_library::commands::count_canonical_albums(*db);
  return !albums || *albums == 0;
}

bool scan_active() {
  return local_library::commands::LOCAL_SCAN_IN_PROGRESS.load() ||
         local_library::scan_session::library_scan_session_active();
}

}  // namespace

Result<std::optional<scanner::ScanSource>> digest_check(const QuietOpenNeighbours& n) {
  auto covered = n.collect_covered_sources_for_freshness();
  if (!covered) return std::move(covered).error();
  if (covered->empty()) {
    CORVANE_LOG_DEBUG(kQuietOpenTarget, "[quiet-open] no covered sources \u2014 digest pass complete");
    return std::optional<scanner::ScanSource>();
  }
  CORVANE_LOG_INFO(kQuietOpenTarget, "[quiet-open] digest check \u2014 {} covered source(s)", covered->size());
  for (const scanner::ScanSource& source : *covered) {
    if (local::io::CATALOG_RESET_PRIORITY.load()) {
      CORVANE_LOG_INFO(kQuietOpenTarget, "[quiet-open] stopping \u2014 catalog reset priority active");
      break;
    }
    if (scan_active()) {
      CORVANE_LOG_DEBUG(kQuietOpenTarget, "[quiet-open] stopping \u2014 scan already active");
      break;
    }
    if (local_library::scan_storage_stall::source_backoff_active(source.id)) continue;
    auto decision = n.evaluate_source_freshness(source.path);
    if (!decision) return std::move(decision).error();
    log_freshness_verdict_for_quiet_open(source.id, source.path, *decision);
    if (!std::holds_alternative<local::scanner::freshness::Unchanged>(*decision)) {
      CORVANE_LOG_INFO(kQuietOpenTarget, "[quiet-open] source {} digest changed \u2014 scheduling verification walk",
                       source.id);
      return std::optional<scanner::ScanSource>(source);
    }
    if (Status touched = n.touch_source_last_verified(source.path); touched) {
      CORVANE_LOG_INFO(kQuietOpenTarget, "[quiet-open] source {} unchanged \u2014 zero rewalk", source.id);
    } else {
      CORVANE_LOG_WARN(kQuietOpenTarget, "[quiet-open] touch last_verified for {}: {}", source.id,
                       touched.error().message);
    }
  }
  return std::optional<scanner::ScanSource>();
}

namespace {

Status run_pass(const QuietOpenNeighbours& n) {
  if (Status gate = local_library::commands::ensure_library_read_initialized(); !gate) return gate;
  auto empty = catalog_empty();
  if (!empty) return std::move(empty).error();
  if (*empty) {
    auto uncovered = local_library::boot_catalog_scan::collect_uncovered_scan_sources();
    if (!uncovered) return std::move(uncovered).error();
    if (!uncovered->empty()) {
      CORVANE_LOG_INFO(kQuietOpenTarget, "[quiet-open] empty catalog \u2014 scheduling first-install walk for {} source(s)",
                       uncovered->size());
      return run_quiet_open_scan(*uncovered);
    }
  }
  auto changed = digest_check(n);
  if (!changed) return std::move(changed).error();
  if (*changed) return run_quiet_open_scan({**changed});
  n.finish_unchanged();
  return {};
}

}  // namespace

void install_quiet_open_neighbours(QuietOpenNeighbours neighbours) {
  std::lock_guard lock(slot().mutex);
  slot().neighbours = with_defaults(std::move(neighbours));
}

bool quiet_open_settled_after_work() { return current().settled_after_work(); }

void run_service_quiet_open_pass_blocking() {
  const QuietOpenNeighbours n = current();
  n.begin();
  if (Status passed = run_pass(n); !passed) {
    // A failure before any scan settles the pass, as unchanged; after the scan started it is
    // settled already.
    if (n.running()) n.finish_unchanged();
    CORVANE_LOG_WARN(kQuietOpenTarget, "[quiet-open] service pass failed: {}", passed.error().message);
  }
}

Result<scanner::ScanSummary> run_service_scan(const std::vector<scanner::ScanSource>& sources) {
  // Nothing of the run reaches a web view or the socket: the summary is the whole answer.
  const local_core_adapter::ScanProgressCallback discard = [](nlohmann::json) {};
  return local_core_adapter::local_core_scan_sources_with_options(sources, false, discard);
}

Status run_quiet_open_scan(const std::vector<scanner::ScanSource>& sources) {
  current().finish_after_work();
  auto summary = run_service_scan(sources);
  if (!summary) return std::move(summary).error();
  local_core_adapter::spawn_post_scan_artwork_drain();
  local_core_adapter::spawn_orphan_staged_tags_recovery();
  // The enrichment worker starts only in the process that owns the sign-in's refresh; this
  // service signs nobody in, so it has none to start.
  thumb_cache::spawn_thumb_backfill_background();
  return {};
}

void log_freshness_verdict_for_quiet_open(std::string_view source_id, std::string_view path,
                                          const FreshnessDecision& decision) {
  const std::string_view verdict = local::scanner::freshness::decision_label(decision);
  nlohmann::json data{{"source_id", source_id}, {"path", path}, {"verdict", verdict}};
  if (const auto* walk = std::get_if<local::scanner::freshness::IncrementalWalk>(&decision)) {
    CORVANE_LOG_INFO(kFreshnessTarget, "[freshness] source {} verdict=incremental_walk path={} subtrees={}", source_id,
                     path, walk->subtree_roots.size());
    data["subtree_count"] = walk->subtree_roots.size();
  } else {
    CORVANE_LOG_INFO(kFreshnessTarget, "[freshness] source {} verdict={} path={}", source_id, verdict, path);
  }
  diagnostic_log::log("info", "library", "freshness_verdict", data);
}

}  // namespace corvane::service_quiet_open
