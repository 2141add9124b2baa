#pragma once
// The library engine handle: the engine the program opened (or why it did not), the event sink
// the library reports to with the events held back on their way, and what lives and dies with
// the engine: the catalogue-initialisation gate, how far the write overlay got, the admission
// of the governed reads and their kept read connections, and the writers' queue. Releasing the
// engine closes the gate, forgets the overlay and closes the kept connections. Beside these it
// keeps the library's bookkeeping for the program's life: the held boot snapshot, the
// active-source state's writers, the scans' limits, stalls and counters, the warned folders.

#include <atomic>
#include <memory>
#include <mutex>

#include "common/background_tasks.hpp"
#include "common/poison_mutex.hpp"
#include "covers/backfill_walker.hpp"
#include "local_library/engine_handle/catalog_changed_signal.hpp"
#include "local_library/engine_handle/catalog_init_gate.hpp"
#include "local_library/engine_handle/frontend_emit_coalesce.hpp"
#include "local_library/engine_handle/library_listener.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/enrichment/sources_http.hpp"
#include "local_library/enrichment/worker.hpp"
#include "local_library/folder_scanner/scan_cancel.hpp"
#include "local_library/reads/boot_catalog_snapshot.hpp"
#include "local_library/reads/read_connection_pool.hpp"
#include "local_library/reads/read_governance.hpp"
#include "local_library/scan_orchestration/scan_after_reply.hpp"
#include "local_library/scan_orchestration/scan_fleet_metrics.hpp"
#include "local_library/scan_orchestration/scan_orchestrator.hpp"
#include "local_library/scan_orchestration/scan_session.hpp"
#include "local_library/scan_orchestration/scan_storage_stall.hpp"
#include "local_library/sources/nas_wake_gate.hpp"
#include "local_library/sources/permissions.hpp"
#include "local_library/sources/source_canonicalize.hpp"
#include "local_library/writes/bounded_writer.hpp"
#include "local_library/upkeep/quiet_open.hpp"
#include "local_library/upkeep/startup_windows_album_rekey.hpp"

namespace corvane::events {
class EventSink;
}

namespace corvane::local_core_adapter {

struct LocalCoreHandle {
  // A handle whose library areas have no part (tests and benches of the library alone).
  LocalCoreHandle() : LocalCoreHandle(local_library::LibraryAreas::Parts{}) {}
  explicit LocalCoreHandle(local_library::LibraryAreas::Parts parts) : library_areas(std::move(parts), *this) {}
  LocalCoreHandle(const LocalCoreHandle&) = delete;
  LocalCoreHandle& operator=(const LocalCoreHandle&) = delete;

  StateMutex state{LocalCoreState{NotInitialized{}}};

  // Stored once by the program's setup; read without a lock afterwards.
  std::atomic<events::EventSink*> event_sink{nullptr};
  std::mutex event_sink_mutex;  // guards the first store of event_sink_owner
  std::shared_ptr<events::EventSink> event_sink_owner;
  // Library events held back on their way to the sink.
  PoisonMutex<frontend_emit_coalesce::FrontendEmitCoalescer> emit_coalescer;
  catalog_changed_signal::DeferredCatalogChange catalog_change;

  local_library::catalog_init_gate::Gate init_gate;
  local_library::commands::WriteInitState write_init;
  local_library::read_governance::ReadAdmission read_admission;
  local_library::read_governance::ReadConnectionPool read_pool;
  // The catalogue's writers take their turn here.
  local_library::bounded_writer::WriteQueue write_queue;

  // ---- what the library keeps for the program beside the engine (a release keeps it) ----
  // The album wall's boot snapshot as held, and its writers' turn.
  local_library::boot_catalog_snapshot::HeldSnapshot boot_snapshot;
  // Serialises this program's writers of the active-source state.
  std::mutex active_source_state_save;
  // The scans: whether one holds the scan slot and how many orchestrated ones run, their
  // limits, the stalled sources of this session, the scans still finishing after their reply,
  // the last one's fleet counters.
  local_library::scan_session::ScanActivity scan_activity;
  ScanOrchestratorTimings scan_timings;
  local_library::scan_storage_stall::SessionStalls scan_stalls;
  local_library::scan_after_reply::FinishingScans finishing_scans;
  scan_fleet_metrics::LastScanFleetMetrics scan_fleet_metrics;
  // The boot catalogue scans asked for (at most kTriggerBudget start) and whether one runs.
  std::atomic<std::uint64_t> boot_scan_triggers{0};
  std::atomic<bool> boot_scan_in_flight{false};
  // The post-scan tasks still running (see scan_materialize); joined with the handle's tasks.
  std::atomic<std::uint64_t> post_scan_tasks{0};
  // The health check's retry once the scan is idle, and whether scans finishing run the check.
  std::atomic<bool> health_retry_scheduled{false};
  std::atomic<bool> health_check_after_scans{false};
  // Reads during a scan, of which every tenth is logged.
  std::atomic<std::uint64_t> read_during_scan_samples{0};
  // Where the first library check after start-up stands (see quiet_open.hpp).
  std::atomic<std::uint8_t> quiet_open_state{local_library::quiet_open::kNotRun};
  // The start-up album identity repair's progress and runs.
  local_library::album_identity_repair_progress::Progress identity_repair;
  // The unreadable folders already warned about.
  std::shared_ptr<permissions::WarnedFolders> warned_folders = std::make_shared<permissions::WarnedFolders>();
  // The cancel of the page's folder scans (see scan_paths_streaming.hpp); a scan holds it.
  std::shared_ptr<folder_scanner::ScanCancel> folder_scan_cancel = std::make_shared<folder_scanner::ScanCancel>();
  // What the scans record as they go (phase, path, profile clock, probed album folders); every
  // engine this program opens records into it, so it outlives a reopened engine.
  std::shared_ptr<local::scanner::ScanSession> scan_session = std::make_shared<local::scanner::ScanSession>();

  // ---- what the library asks of its program, and its repair state (a release keeps them) ----
  // What the library tells and asks of the program that built this handle, fixed then. Its
  // backfill refers to this handle; the walker below joins its walk before these go.
  const local_library::LibraryAreas library_areas;
  // Set while a wipe or rebuild runs; cleared by the initialisation's guard.
  std::atomic<bool> wipe_rebuild_active{false};
  // Latched while a catalogue reset has priority over the background writers (see
  // catalog_reset_priority); the engine's own flag is the scan session's.
  std::atomic<bool> reset_priority{false};
  // A reset queued while the engine was still starting: its operation plus one, 0 for none.
  std::atomic<std::uint8_t> pending_reset_op{0};
  // Held while a reset takes a queued one over or the queued one is released, so that a release
  // never lowers the priority a running reset has just latched.
  std::mutex pending_reset_mutex;
  // The repair status the health check shows.
  PoisonMutex<std::optional<std::string>> repair_status;
  // The wake gate of each network share.
  source_health::source_wake::ShareWakeGates share_wake_gates;
  // Where each configured source stands in its canonical resolve for the playback jail; a scan
  // waits here for its sources.
  local_library::source_canonicalize::SourceCanonPhases source_canon;
  // The thumbnail backfill's walk.
  thumb_cache::BackfillWalker backfill_walker;
  // The enrichment worker running on this handle's task set, if any, and how its jobs ask the
  // outside sources.
  local_library::enrichment::WorkerSlot enrichment_worker;
  local_library::enrichment::SourceAccessSetting enrichment_sources;
  // The library's own background work (the scan's work after its answer, the post-scan tasks,
  // the start-up passes, the checks' retries, the enrichment worker): each task is joined by the
  // program's exit path, or when the handle goes.
  runtime::BackgroundTasks tasks;
};

}  // namespace corvane::local_core_adapter
