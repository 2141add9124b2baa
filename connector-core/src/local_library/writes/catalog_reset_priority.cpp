#include "local_library/writes/catalog_reset_priority.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "corvane-local/io.hpp"
#include "corvane-local/scanner/session.hpp"
#include "local_library/writes/bounded_writer.hpp"
#include "local_library/scan_orchestration/scan_execution.hpp"
#include "local_library/scan_orchestration/scan_session.hpp"
#include "local_library/engine_handle/boot_library_machinery.hpp"
#include "local_library/engine_handle/catalog_init_gate.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/upkeep/stoppable_sleep.hpp"
#include "local_library/writes/catalog_wipe_marker.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::local_library::catalog_reset_priority {

namespace {

constexpr std::string_view kTarget = "corvane_connector_core::local_library::catalog_reset_priority";
constexpr std::chrono::milliseconds kPoll{25};
constexpr std::chrono::milliseconds kQueuedResetPoll{100};
using Clock = std::chrono::steady_clock;

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::uint64_t non_negative(std::int64_t value) { return value > 0 ? static_cast<std::uint64_t>(value) : 0; }

std::string_view class_of_label(std::string_view label) {
  const std::string lower = ascii::lower(label);
  const auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  if (has("enrich")) return "enrichment";
  if (has("freshness") || has("fresh")) return "freshness";
  if (has("stable_id")) return "stable_id_maintenance";
  if (has("local_art")) return "local_art_pass";
  if (has("orphan")) return "orphan_cleanup";
  if (has("parallel_drain") || has("scanner/") || has("scan")) return "scan";
  if (lower.size() >= bounded_writer::kHolderPrefix.size() && lower.starts_with(bounded_writer::kHolderPrefix)) {
    return "catalog_writer_queue";
  }
  if (has("library.rs")) return "freshness";
  return {};
}

struct DrainState {
  Clock::time_point started = Clock::now();
  Clock::time_point last_report = started;
  std::uint32_t stuck = 0;
  std::int64_t previous_depth = 0;
  bool reported = false;
};

void report(local_core_adapter::LocalCoreHandle& core, DrainState& state) {
  const std::string holder = classify_contention_holder(core);
  auto mutex = local::io::write_mutex_holder_snapshot(*core.scan_session);
  const std::string mutex_label = mutex ? mutex->first : "none";
  const std::uint64_t held_ms =
      mutex ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(mutex->second).count())
            : 0;
  const std::int64_t foreign = bounded_writer::foreign_queue_depth(core.write_queue);
  const std::int64_t mutation = bounded_writer::mutation_queue_depth(core.write_queue);
  const std::uint64_t waited = ms_since(state.started);
  std::optional<nlohmann::json> snapshot;
  if (held_ms == 0 && state.reported && foreign == state.previous_depth && foreign != 0) {
    if (++state.stuck > 2)
      snapshot = bounded_writer::catalog_writer_queue_diagnostic_snapshot(core);
  } else {
    state.stuck = 0;
  }
  CORVANE_LOG_INFO(kTarget,
                   "[library] catalog reset drain waiting — holder={} mutex_label={} mutex_held_ms={} "
                   "foreign_queue_depth={} mutation_queue_depth={} waited_ms={}",
                   holder, mutex_label, held_ms, foreign, mutation, waited);
  nlohmann::json payload = {{"holder", holder},
                            {"mutex_label", mutex_label},
                            {"mutex_held_ms", held_ms},
                            {"queue_depth", non_negative(foreign)},
                            {"foreign_queue_depth", non_negative(foreign)},
                            {"mutation_queue_depth", non_negative(mutation)},
                            {"waited_ms", waited}};
  if (snapshot) {
    payload["queue_snapshot"] = *snapshot;
    CORVANE_LOG_WARN(kTarget, "[library] catalog reset drain stuck — foreign_depth={} stable_beacons={} snapshot={}",
                     foreign, state.stuck, snapshot->dump());
    diagnostic_log::log("info", "library", "catalog_reset_drain_stuck_snapshot", payload);
  }
  diagnostic_log::log("info", "library", "catalog_reset_drain_waiting", payload);
  state.last_report = Clock::now();
  state.previous_depth = foreign;
  state.reported = true;
}

}  // namespace

void signal_catalog_reset_priority(local_core_adapter::LocalCoreHandle& core) {
  if (core.reset_priority.exchange(true)) return;
  local::io::set_catalog_reset_priority(*core.scan_session, true);
  CORVANE_LOG_INFO(kTarget, "[library] catalog reset priority latched — background writers park at row/batch boundary");
  diagnostic_log::log("info", "library", "catalog_reset_priority", {{"active", true}, {"latched", true}});
}

void clear_catalog_reset_priority(local_core_adapter::LocalCoreHandle& core) {
  if (!core.reset_priority.exchange(false)) return;
  local::io::set_catalog_reset_priority(*core.scan_session, false);
  CORVANE_LOG_INFO(kTarget, "[library] catalog reset priority cleared — background writers may resume");
  diagnostic_log::log("info", "library", "catalog_reset_priority", {{"active", false}, {"latched", false}});
}

bool catalog_reset_latched(const local_core_adapter::LocalCoreHandle& core) { return core.reset_priority.load(); }

bool engine_started_for_reset(local_core_adapter::LocalCoreHandle& core) {
  if (core.boot_snapshot.machinery.load() == boot_library_machinery::kRunning) return false;
  return catalog_init_gate::is_open(core) || commands::write_init_ok(core) || commands::read_init_ok(core);
}

void queue_pending_catalog_reset(local_core_adapter::LocalCoreHandle& core, std::uint8_t op) {
  const std::uint8_t queued = static_cast<std::uint8_t>(op + 1);
  const bool first = core.pending_reset_op.exchange(queued) == 0;
  signal_catalog_reset_priority(core);
  CORVANE_LOG_INFO(kTarget, "[library] catalog reset queued — engine still starting (op={})", queued);
  diagnostic_log::log("info", "library", "catalog_reset_queued_still_starting", {{"op", queued}});
  if (!first) return;
  auto started = core.tasks.spawn("queued-reset", [&core, queued](std::stop_token stop) {
    while (!engine_started_for_reset(core) || core.wipe_rebuild_active.load() ||
           catalog_wipe_marker::wipe_marker_in_flight()) {
      if (!sleep_unless_stopped(stop, kQueuedResetPoll)) return;
    }
    std::lock_guard taking_over(core.pending_reset_mutex);
    std::uint8_t expected = queued;
    if (!core.pending_reset_op.compare_exchange_strong(expected, 0)) return;
    CORVANE_LOG_INFO(kTarget, "[library] queued catalog reset released — engine ready (op={})", queued);
    clear_catalog_reset_priority(core);
  });
  if (!started) {
    // Nothing would release it: background writers must not stay parked for the run.
    CORVANE_LOG_WARN(kTarget, "[library] queued catalog reset not kept: {}", started.error().message);
    core.pending_reset_op.store(0);
    clear_catalog_reset_priority(core);
  }
}

void take_over_pending_catalog_reset(local_core_adapter::LocalCoreHandle& core) {
  std::lock_guard taking_over(core.pending_reset_mutex);
  core.pending_reset_op.store(0);
  signal_catalog_reset_priority(core);
}

std::string classify_contention_holder(local_core_adapter::LocalCoreHandle& core) {
  if (auto holder = local::io::write_mutex_holder_snapshot(*core.scan_session)) {
    if (std::string_view found = class_of_label(holder->first); !found.empty()) return std::string(found);
  }
  if (bounded_writer::foreign_queue_depth(core.write_queue) != 0) return "catalog_writer_queue";
  if (scan_session::orchestrated_scan_running(core) || scan_session::cross_process_scan_active() ||
      commands::scan_slot_held(core) || scan_session::library_scan_session_active(core)) {
    return "scan";
  }
  const std::string phase = local::scanner::walk_phase(*core.scan_session);
  if (phase == "walk" || phase == "reconcile" || phase == "commit") return "scan";
  return "unknown";
}

Status drain_background_catalog_writers(local_core_adapter::LocalCoreHandle& core, std::chrono::milliseconds limit) {
  DrainState state;
  while (true) {
    if (bounded_writer::foreign_queue_depth(core.write_queue) == 0) {
      auto holder = local::io::write_mutex_holder_snapshot(*core.scan_session);
      if (!holder || holder->first.find(bounded_writer::kMutationLabel) != std::string::npos) break;
    }
    if (Clock::now() - state.started >= limit) {
      const std::uint64_t waited = ms_since(state.started);
      CORVANE_LOG_WARN(kTarget, "[library] catalog reset drain gave up — background writers still active ({}ms)",
                       waited);
      return Error("catalog writers did not stand down within " + std::to_string(waited) + " ms");
    }
    if (Clock::now() - state.last_report >= std::chrono::seconds(2)) report(core, state);
    std::this_thread::sleep_for(kPoll);
  }
  const std::uint64_t waited = ms_since(state.started);
  CORVANE_LOG_INFO(kTarget, "[library] catalog reset drain complete — foreign writer queue clear ({}ms)", waited);
  diagnostic_log::log("info", "library", "catalog_reset_drain_complete", {{"waited_ms", waited}});
  return {};
}

std::string library_still_starting_error() {
  return "{\"code\":\"library_still_starting\",\"message\":\"Library engine is still starting \u2014 reset queued "
         "and will run when ready\"}";
}

ResetPriorityLatch::~ResetPriorityLatch() {
  if (!completed_) {
    CORVANE_LOG_WARN(kTarget, "[library] catalog reset priority remains latched — wipe did not complete successfully");
  }
}

}  // namespace corvane::local_library::catalog_reset_priority
