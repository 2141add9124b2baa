#include "local_library/writes/catalog_reset.hpp"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/child_process.hpp"
#include "corvane-local/io.hpp"
#include "local_library/upkeep/boot_catalog_scan.hpp"
#include "local_library/writes/catalog_reset_priority.hpp"
#include "local_library/writes/change_log.hpp"
#include "local_library/commands/catalog_stats.hpp"
#include "local_library/engine_handle/library_listener.hpp"
#include "local_library/engine_handle/library_sqlite.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/scan_orchestration/scan_execution.hpp"
#include "local_library/sources/sources.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "state/app_support_dir.hpp"
#include "state/test_support_isolation.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::local_library::catalog_reset {
namespace {

using catalog_wipe_marker::WipeScope;
using namespace std::chrono_literals;
constexpr std::string_view kTarget = "corvane_connector_core::local_library::catalog_reset";
// A reset waits this long for a running scan to let go of the catalogue before it gives up.
constexpr auto kScanStopLimit = 30s;

bool same_scope(const WipeScope& a, const WipeScope& b) {
  if (a.index() != b.index()) return false;
  const auto* left = std::get_if<catalog_wipe_marker::RemoveSource>(&a);
  const auto* right = std::get_if<catalog_wipe_marker::RemoveSource>(&b);
  return left == nullptr || left->source_id == right->source_id;
}

bool pid_alive(std::uint32_t pid) { return pid != 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

std::string optional_text(const std::optional<std::string>& text) {
  return text ? fmt::format("Some({:?})", *text) : std::string("None");
}

std::int64_t version_after_reset(local_core_adapter::LocalCoreHandle& core) {
  if (!commands::ensure_library_read_initialized(core)) return 1;
  auto db = library_sqlite::open_library_connection(true);
  if (!db) return 1;
  return commands::catalog_version(*db).value_or(1);
}

void emit_json(const EmitEvent& emit, std::string_view event, const nlohmann::json& payload) {
  if (emit) emit(event, payload.dump());
}

void run_completion(const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core,
                    const std::shared_ptr<CatalogResetState>& resets, const EmitEvent& emit,
                    const std::string& request_id, const WipeScope& scope, const std::stop_token& stop) {
  emit_json(emit, "catalog-reset-progress",
            {{"requestId", request_id}, {"phase", "restarting_engine"}, {"message", "Restarting library engine"}});
  emit_json(emit, "catalog-reset-progress",
            {{"requestId", request_id}, {"phase", "awaiting_empty_catalog"}, {"message", "Waiting for empty catalog"}});
  auto outcome = run_marker_reset_completion_body(core, scope, kReadyLimit, stop);
  if (outcome) {
    emit_json(emit, "catalog-reset-complete",
              {{"requestId", request_id}, {"success", true}, {"result", nlohmann::json(to_json(*outcome))}});
    boot_catalog_scan::spawn_boot_catalog_scan_if_needed(core);
  } else {
    CORVANE_LOG_WARN(kTarget, "[library] catalog reset did not complete: {}", outcome.error().message);
    emit_json(emit, "catalog-reset-complete",
              {{"requestId", request_id}, {"success", false}, {"error", outcome.error().message}});
  }
  finish_marker_reset_coalesce(*resets);
  resets->completions_ended.fetch_add(1);
}

Status restart_service_owned_engine(local_core_adapter::LocalCoreHandle& core, const LibraryAreas& areas) {
  CORVANE_LOG_INFO(kTarget, "[library] wipe marker restart \u2014 daemon-owned engine, restarting corvane-service");
  ServiceProcess* const service = areas.service_process();
  if (areas.read_service_lockfile_pid()) {
    if (!service) return Error(std::string(kNotAvailableYet));
    auto stopped = service->graceful_stop_service();
    if (!stopped) return std::move(stopped).error();
  }
  local_core_adapter::release_catalog_db_handles(core);
  if (!service) return Error(std::string(kNotAvailableYet));
  if (auto started = service->start_service(); !started) return started;
  if (!service->wait_for_service_lockfile_alive(10s)) {
    return Error("corvane-service did not publish lockfile after marker restart");
  }
  return {};
}

// The harness's data directory when the restart is its: CORVANE_SUPPORT_DIR as set, isolated
// and marked, the service named by the lock file alive, and the lock file's folder the same
// directory once links are followed.
std::optional<std::string> harness_support_dir(std::optional<std::uint32_t> service_pid) {
  if (!test_harness_service_executable() || !service_pid || !pid_alive(*service_pid)) return std::nullopt;
  const char* value = std::getenv("CORVANE_SUPPORT_DIR");
  if (value == nullptr || !test_harness_support_dir_active()) return std::nullopt;
  const std::string configured(value);
  std::error_code configured_error, lock_error;
  const auto wanted = std::filesystem::canonical(configured, configured_error);
  const auto lock_folder = std::filesystem::canonical(auth::app_support_dir(), lock_error);
  if (configured_error || lock_error || wanted != lock_folder) return std::nullopt;
  return configured;
}

Status restart_test_harness_service(local_core_adapter::LocalCoreHandle& core, const LibraryAreas& areas,
                                    const std::string& support_dir) {
  ServiceProcess* const service = areas.service_process();
  CORVANE_LOG_INFO(kTarget, "[library] wipe marker restart \u2014 test harness respawn");
  const std::filesystem::path executable = *test_harness_service_executable();
  std::error_code error;
  if (!std::filesystem::is_regular_file(executable, error)) {
    return Error(fmt::format("test harness corvane-service missing at {} \u2014 build it first "
                             "(cmake --build --preset default --target corvane-service)",
                             executable.string()));
  }
  if (const auto pid = areas.read_service_lockfile_pid(); pid && pid_alive(*pid)) {
    CORVANE_LOG_INFO(kTarget, "[library] test harness stopping corvane-service pid={}", *pid);
    // Only the service itself is killed: a process that merely reuses the pid is left alone.
    if (service) {
      (void)service->kill_service(*pid, 8s);
      service->remove_service_lockfile_if_pid_dead(*pid);
    }
  }
  // The engine's migration and scan locks are flocks: the kernel let go of the killed
  // holder's, so nothing stale is left to break.
  local_core_adapter::release_catalog_db_handles(core);
  test_support_isolation::assert_isolated_support_dir(support_dir, "restart_test_harness_service");
  if (auto spawned = child_process::spawn_detached({executable.string()}, {{"CORVANE_SUPPORT_DIR", support_dir}});
      !spawned) {
    return Error(fmt::format("spawn test harness corvane-service: {}", spawned.error().message));
  }
  if (!service || !service->wait_for_service_lockfile_alive(15s)) {
    return Error("test harness corvane-service did not publish lockfile");
  }
  return {};
}

}  // namespace

bool test_harness_support_dir_active() {
  const char* configured = std::getenv("CORVANE_SUPPORT_DIR");
  if (configured == nullptr) return false;
  if (std::string_view(configured).find_first_not_of(" \t\n\r\f\v") == std::string_view::npos) return false;
  const std::filesystem::path folder(configured);
  if (!test_support_isolation::is_isolated_temp_root(folder)) return false;
  std::error_code error;
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(folder / kTestHarnessMarker, error));
}

nlohmann::ordered_json to_json(const CatalogResetStarted& started) {
  nlohmann::ordered_json object;
  object["status"] = started.status;
  object["requestId"] = started.request_id;
  object["scope"] = started.scope;
  object["message"] = started.message;
  return object;
}

nlohmann::ordered_json to_json(const WipeLibraryResult& result) {
  nlohmann::ordered_json object;
  object["albumsDeleted"] = result.albums_deleted;
  object["tracksDeleted"] = result.tracks_deleted;
  object["filesDeleted"] = result.files_deleted;
  object["artistsDeleted"] = result.artists_deleted;
  object["artworkDeleted"] = result.artwork_deleted;
  object["catalogVersion"] = result.catalog_version;
  return object;
}

Result<MarkerResetBegin> begin_marker_reset_coalesce(CatalogResetState& resets, const WipeScope& scope) {
  std::lock_guard lock(resets.mutex);
  auto& session = resets.in_flight;
  if (!session) {
    auto marker = catalog_wipe_marker::write_wipe_pending_marker(scope);
    if (!marker) return std::move(marker).error();
    CatalogResetStarted record;
    record.request_id = marker->request_id;
    record.scope = std::string(catalog_wipe_marker::scope_label(scope));
    session = CatalogResetState::InFlight{marker->request_id, record, scope};
    return MarkerResetBegin{true, record};
  }
  if (same_scope(session->scope, scope)) {
    CORVANE_LOG_INFO(kTarget, "[library] catalog reset coalesced into marker lifecycle request_id={}", session->request_id);
    diagnostic_log::log("info", "library", "catalog_reset_coalesced",
                        {{"request_id", session->request_id},
                         {"scope", std::string(catalog_wipe_marker::scope_label(scope))}});
    return MarkerResetBegin{false, session->record};
  }
  return Error(fmt::format("catalog reset already in flight ({}) \u2014 retry after it completes",
                           catalog_wipe_marker::scope_debug(session->scope)));
}

void finish_marker_reset_coalesce(CatalogResetState& resets) {
  std::lock_guard lock(resets.mutex);
  resets.in_flight.reset();
}

Result<CatalogResetStarted> request_marker_catalog_reset(std::shared_ptr<local_core_adapter::LocalCoreHandle> core,
                                                         std::shared_ptr<CatalogResetState> resets, EmitEvent emit,
                                                         const WipeScope& scope) {
  auto begun = begin_marker_reset_coalesce(*resets, scope);
  if (!begun) return std::move(begun).error();
  if (!begun->started) return begun->record;
  const CatalogResetStarted record = begun->record;
  diagnostic_log::log("info", "library", "catalog_reset_started",
                      {{"request_id", record.request_id}, {"scope", record.scope}, {"status", record.status}});
  emit_json(emit, "catalog-reset-started", nlohmann::json(to_json(record)));
  resets->completions_started.fetch_add(1);
  // A task of the library's handle: the completion may outlast the command and even the window,
  // so it holds the engine handle it restarts and the reset state it reports to; the exit path
  // stops it between its waits.
  const Status started = core->tasks.spawn(
      "catalog-reset",
      [core, resets, emit = std::move(emit), request_id = record.request_id, scope](std::stop_token stop) {
        run_completion(core, resets, emit, request_id, scope, stop);
      });
  if (!started) {
    // Without its completion the marker still waits for the next engine start.
    resets->completions_ended.fetch_add(1);
    finish_marker_reset_coalesce(*resets);
    return Error(fmt::format("catalog reset completion not started: {}", started.error().message));
  }
  return record;
}

Status restart_engine_after_marker(local_core_adapter::LocalCoreHandle& core) {
  const LibraryAreas& areas = core.library_areas;
  const auto pid = areas.read_service_lockfile_pid();
  if (const auto harness_dir = harness_support_dir(pid)) return restart_test_harness_service(core, areas, *harness_dir);
  if (pid && pid_alive(*pid)) return restart_service_owned_engine(core, areas);
  CORVANE_LOG_INFO(kTarget, "[library] wipe marker restart \u2014 single-process engine re-init");
  local_core_adapter::release_catalog_db_handles(core);
  local_core_adapter::warm_local_core_init(core);
  return {};
}

Result<WipeLibraryResult> run_marker_reset_completion_body(
    const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core, const WipeScope& scope,
    std::chrono::seconds ready_limit, const std::stop_token& stop) {
  local_core_adapter::release_catalog_db_handles(*core);
  const LibraryAreas& areas = core->library_areas;
  const auto service_pid = areas.read_service_lockfile_pid();
  const bool service_consumes = service_pid && pid_alive(*service_pid);
  if (auto restarted = restart_engine_after_marker(*core); !restarted) return std::move(restarted).error();
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::string> last_stats, last_error;
  bool released_again = false;
  while (true) {
    if (stop.stop_requested()) return Error("catalog reset completion stopped: the library is stopping");
    if (std::chrono::steady_clock::now() - start > ready_limit + 1s) {
      return Error(fmt::format("post-marker catalog ready wait timed out (last_stats={} last_err={})",
                               optional_text(last_stats), optional_text(last_error)));
    }
    if (catalog_wipe_marker::wipe_marker_in_flight()) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    // The service wiped the catalogue under this process's handles: they are let go once. An
    // engine this process just started on the fresh catalogue is kept, so its start-up work
    // is not raced by a second start.
    if (service_consumes && !released_again) {
      local_core_adapter::release_catalog_db_handles(*core);
      released_again = true;
    }
    ServiceProcess* const service = areas.service_process();
    if (const auto pid = areas.read_service_lockfile_pid();
        pid && pid_alive(*pid) && !(service && service->wait_for_service_lockfile_alive(400ms))) {
      std::this_thread::sleep_for(150ms);
      continue;
    }
    auto stats = commands::catalog_stats_snapshot(*core);
    if (!stats) {
      last_error = stats.error().message;
      std::this_thread::sleep_for(200ms);
      continue;
    }
    if (stats->albums == 0 && stats->albums_all == 0) break;
    last_stats = fmt::format("albums={} albums_all={} tracks={}", stats->albums, stats->albums_all, stats->tracks);
    last_error.reset();
    std::this_thread::sleep_for(200ms);
  }
  WipeLibraryResult result;
  result.catalog_version = version_after_reset(*core);
  if (std::holds_alternative<catalog_wipe_marker::RemoveAll>(scope)) {
    if (auto registered = sources::read_sources_json(); registered && !registered->empty()) {
      return Error("remove_all marker wipe left library sources behind");
    }
  }
  return result;
}

Result<CatalogResetStarted> reset_catalog_through_marker(std::shared_ptr<local_core_adapter::LocalCoreHandle> core,
                                                         std::shared_ptr<CatalogResetState> resets, EmitEvent emit,
                                                         std::string_view command, const WipeScope& scope) {
  catalog_reset_priority::signal_catalog_reset_priority(*core);
  // Lowered on every way out before the latch goes: a reset that cannot go ahead must not leave
  // the background writers parked. Declared after the latch, so it runs first.
  catalog_reset_priority::ResetPriorityLatch latch;
  struct LowerPriority {
    local_core_adapter::LocalCoreHandle& core;
    ~LowerPriority() { catalog_reset_priority::clear_catalog_reset_priority(core); }
  } lower{*core};
  // A writer that never stands down is given up on after the drain's own limit; the marker is
  // requested all the same, since the engine restart that carries it out comes later.
  (void)catalog_reset_priority::drain_background_catalog_writers(*core);
  commands::local_library_cancel_scan(*core);
  const auto deadline = std::chrono::steady_clock::now() + kScanStopLimit;
  while (commands::scan_slot_held(*core)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      CORVANE_LOG_WARN(kTarget, "[library] {} gave up waiting for the running scan to stop", command);
      return Error(fmt::format("catalog reset could not stop the running scan within {} s", kScanStopLimit.count()));
    }
    std::this_thread::sleep_for(50ms);
  }
  auto started = request_marker_catalog_reset(std::move(core), std::move(resets), std::move(emit), scope);
  if (started) latch.complete();
  return started;
}

}  // namespace corvane::local_library::catalog_reset
