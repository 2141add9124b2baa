#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/engine_handle/engine_job_handlers.hpp"
#include "local_library/scan_orchestration/scan_materialize.hpp"

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "corvane-local/db/lock_liveness.hpp"
#include "corvane-local/db/migration_lock.hpp"
#include "corvane-local/db/migration_state.hpp"
#include "corvane-local/scanner/tags/read_tags_job.hpp"
#include "diagnostics/startup_timing.hpp"
#include "ipc/events.hpp"
#include "local_library/engine_handle/catalog_init_gate.hpp"
#include "local_library/writes/catalog_wipe_marker.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/reads/read_governance.hpp"
#include "local_library/scan_orchestration/scan_after_reply.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "state/app_support_dir.hpp"

namespace corvane::local_core_adapter {
namespace {

std::string display(const std::filesystem::path& path) { return path.string(); }

LocalCoreInitFailure failure_for(std::string error, const std::filesystem::path& db_path) {
  return LocalCoreInitFailure{std::move(error), display(db_path), true};
}

// Clears the wipe-rebuild flag and the repair status when the initialisation ends, unless a
// wipe marker is still in flight.
class WipeRebuildClearGuard {
 public:
  explicit WipeRebuildClearGuard(LocalCoreHandle& core) : core_(core) {}
  WipeRebuildClearGuard(const WipeRebuildClearGuard&) = delete;
  WipeRebuildClearGuard& operator=(const WipeRebuildClearGuard&) = delete;
  ~WipeRebuildClearGuard() {
    try {
      if (local_library::catalog_wipe_marker::wipe_marker_in_flight()) return;
      core_.wipe_rebuild_active.store(false);
      *core_.repair_status.lock() = std::nullopt;
    } catch (...) {
      // Runs while unwinding too: nothing may escape a destructor.
    }
  }

 private:
  LocalCoreHandle& core_;
};

// Stores an initialisation's outcome in the held state; answers the engine or the failure.
using Stored = std::variant<SharedLibrary, LocalCoreInitFailure>;

Stored store_outcome(LocalCoreState& state, std::variant<LocalCoreInitOutcome, LocalCoreInitFailure> outcome,
                     const std::filesystem::path& db_path, bool& degraded) {
  degraded = false;
  if (auto* failure = std::get_if<LocalCoreInitFailure>(&outcome)) {
    state = Failed{failure->error};
    return *failure;
  }
  auto& success = std::get<LocalCoreInitOutcome>(outcome);
  if (auto* ready = std::get_if<InitReady>(&success)) {
    state = Ready{ready->engine};
    return ready->engine;
  }
  auto& read_only = std::get<InitDegraded>(success);
  degraded = true;
  LocalCoreInitFailure record = failure_for(read_only.message, db_path);
  state = Degraded{read_only.engine, record};
  return read_only.engine;
}

std::variant<LocalCoreInitOutcome, LocalCoreInitFailure> open_engine(LocalCoreHandle& core,
                                                                     const std::filesystem::path& db_path,
                                                                     const local::Config& config) {
  auto opened = [&] {
    const auto phase = boot_e4_timing::phase_scope("local_library_new");
    return local::LocalLibrary::open(config, nullptr, core.scan_session);
  }();
  if (opened) {
    auto engine = std::make_shared<local::LocalLibrary>(std::move(*opened));
    engine->set_job_handlers(make_engine_job_handlers());
    const auto phase = boot_e4_timing::phase_scope("post_open_folder_hygiene");
    return LocalCoreInitOutcome{InitReady{post_open_folder_hygiene(std::move(engine))}};
  }
  const std::string text = "failed to init LocalLibrary: " + opened.error().message;
  static constexpr std::string_view kMigrationMarks[] = {
      "database migration failed", "migration 015", "rebuild albums without title/artist unique",
      "no such column", "schema", "timed out", "Library repair"};
  bool migration_related = false;
  for (auto mark : kMigrationMarks) migration_related = migration_related || text.find(mark) != std::string::npos;
  if (!migration_related) {
    CORVANE_LOG_ERROR(kTarget, "[local-core] database initialization failed path={} error={}", display(db_path), text);
    diagnostic_log::log("error", "library", "local core database initialization failed",
                        {{"db_path", display(db_path)}, {"error", text}});
    return failure_for(text, db_path);
  }
  CORVANE_LOG_ERROR(kTarget, "[local-core] database migration failed path={} error={}", display(db_path), text);
  return recover_from_open_failure(core, db_path, config, text);
}

// Step 7 of the initialisation: what the previous migration run of this catalogue left.
std::optional<std::variant<LocalCoreInitOutcome, LocalCoreInitFailure>> settle_previous_migration(
    LocalCoreHandle& core, const std::filesystem::path& db_path, const local::Config& config) {
  const auto phase = boot_e4_timing::phase_scope("prepare_migration_boot");
  const auto boot = local::db::migration_state::prepare_migration_boot(db_path);
  if (!boot) {
    boot_e4_timing::phase_event("migration_resume", "action=fresh");
    return std::nullopt;
  }
  if (auto* resume = std::get_if<local::db::migration_state::Resume>(&*boot)) {
    boot_e4_timing::phase_event("migration_resume",
                                fmt::format("action=resume attempt={} version={}", resume->attempt, resume->version));
    CORVANE_LOG_INFO(kTarget, "[local-core] resuming catalog migration attempt={} pending_version={}", resume->attempt,
                     resume->version);
    diagnostic_log::log("info", "library", "resuming local catalog migration after prior abort",
                        {{"db_path", display(db_path)}, {"attempt", resume->attempt}, {"version", resume->version}});
    return std::nullopt;
  }
  const auto& exhausted = std::get<local::db::migration_state::Exhausted>(*boot);
  boot_e4_timing::phase_event("migration_resume",
                              fmt::format("action=rebuild version={} reason={}", exhausted.version, exhausted.reason));
  CORVANE_LOG_WARN(kTarget, "[local-core] migration resume exhausted — rebuilding catalog version={} reason={}",
                   exhausted.version, exhausted.reason);
  diagnostic_log::log("warn", "library", "migration resume exhausted — rebuilding local catalog",
                      {{"db_path", display(db_path)}, {"version", exhausted.version}, {"reason", exhausted.reason}});
  auto rebuilt = rebuild_fossil_catalog(
      core, db_path, config, fmt::format("migration resume exhausted at {}: {}", exhausted.version, exhausted.reason));
  if (!rebuilt) return std::variant<LocalCoreInitOutcome, LocalCoreInitFailure>(failure_for(rebuilt.error().message, db_path));
  return std::variant<LocalCoreInitOutcome, LocalCoreInitFailure>(
      LocalCoreInitOutcome{InitReady{post_open_folder_hygiene(std::move(*rebuilt))}});
}

}  // namespace

std::string failure_json(const LocalCoreInitFailure& failure) {
  nlohmann::ordered_json body;
  body["error"] = failure.error;
  body["db_path"] = failure.db_path;
  body["recoverable"] = failure.recoverable;
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---- paths ----

std::filesystem::path local_core_root() { return auth::app_support_dir() / "local-core"; }
std::filesystem::path local_core_db_path() { return local_core_root() / "corvane-local.sqlite"; }
std::filesystem::path local_core_artwork_dir() { return local_core_root() / "artwork"; }

std::filesystem::path legacy_local_core_dir() {
  const auto data = auth::app_support_dir();
  const auto parent = data.parent_path();
  if (parent.empty() || parent == data) return "/dev/null";
  return parent / "audio.Corvane.CorvaneLocalCore";
}

std::filesystem::path sidecar_path(const std::filesystem::path& db_path, std::string_view suffix) {
  return std::filesystem::path(db_path.string() + std::string(suffix));
}

void remove_own_catalog_lock_files() {
  const auto db_path = local_core_db_path();
  if (db_path.has_parent_path()) local::db::lock_liveness::remove_holder_catalog_lock_files(db_path);
}

local::Config build_engine_config(const std::filesystem::path& db_path) {
  local::Config config;
  config.db_path = db_path;
  config.artwork_dir = local_core_artwork_dir();
  config.cover_cache_dir = auth::app_support_dir() / "cover_cache";
  config.thumbs_dir = auth::app_support_dir() / "thumbs";
  config.scan_parallel_workers = 4;
  return config;
}

// ---- the state ----

Result<StateMutex::Guard> lock_local_core_state(LocalCoreHandle& core) {
  auto guard = core.state.lock();
  if (guard.was_poisoned()) {
    return Error("local-core state lock poisoned: " + std::string(kPoisonedLockText));
  }
  return Result<StateMutex::Guard>(std::move(guard));
}

Result<SharedLibrary> local_core(LocalCoreHandle& core) {
  auto locked = lock_local_core_state(core);
  if (!locked) return std::move(locked).error();
  LocalCoreState& state = **locked;
  if (auto* ready = std::get_if<Ready>(&state)) return ready->engine;
  if (auto* degraded = std::get_if<Degraded>(&state)) return degraded->engine;
  if (auto* failed = std::get_if<Failed>(&state)) return Error(failed->error);
  const auto db_path = local_core_db_path();
  bool degraded = false;
  Stored stored = store_outcome(state, init_local_core(core), db_path, degraded);
  if (auto* failure = std::get_if<LocalCoreInitFailure>(&stored)) {
    report_init_failure(core, *failure);
    return Error(failure->error);
  }
  if (degraded) report_degraded_init(core, std::get<Degraded>(state).failure);
  return std::get<SharedLibrary>(stored);
}

Result<std::optional<LocalCoreInitFailure>> init_local_core_for_startup(LocalCoreHandle& core) {
  using local_library::catalog_init_gate::GateState;
  auto locked = lock_local_core_state(core);
  if (!locked) return std::move(locked).error();
  LocalCoreState& state = **locked;
  if (std::holds_alternative<Ready>(state)) return std::optional<LocalCoreInitFailure>();
  if (auto* degraded = std::get_if<Degraded>(&state)) {
    local_library::catalog_init_gate::set_and_wake(core, GateState::Unavailable);
    return std::optional<LocalCoreInitFailure>(degraded->failure);
  }
  if (auto* failed = std::get_if<Failed>(&state)) return Error(failed->error);
  const auto db_path = local_core_db_path();
  bool degraded = false;
  Stored stored = store_outcome(state, init_local_core(core), db_path, degraded);
  if (auto* failure = std::get_if<LocalCoreInitFailure>(&stored)) {
    local_library::catalog_init_gate::set_and_wake(core, GateState::Unavailable);
    report_init_failure(core, *failure);
    return Error(failure->error);
  }
  if (!degraded) return std::optional<LocalCoreInitFailure>();
  LocalCoreInitFailure record = std::get<Degraded>(state).failure;
  report_degraded_init(core, record);
  local_library::catalog_init_gate::set_and_wake(core, GateState::Unavailable);
  return std::optional<LocalCoreInitFailure>(std::move(record));
}

std::variant<LocalCoreInitOutcome, LocalCoreInitFailure> init_local_core(LocalCoreHandle& core) {
  const auto whole = boot_e4_timing::phase_scope("init_local_core");
  WipeRebuildClearGuard guard(core);
  const auto db_path = local_core_db_path();

  // The initialisation holds the engine state while the wipe runs.
  if (auto wiped = local_library::catalog_wipe_marker::execute_pending_wipe_marker_at_boot(core, true); !wiped) {
    CORVANE_LOG_ERROR(kTarget, "[local-core] wipe marker execution failed: {}", wiped.error().message);
    return failure_for("wipe marker execution failed: " + wiped.error().message, db_path);
  }
  // A lock held by a dead process is dropped by the kernel; a live holder whose run shows no
  // heartbeat is asked to stop, never robbed of the lock.
  if (local::db::migration_lock::request_abort_of_hung_holder(db_path)) {
    CORVANE_LOG_WARN(kTarget, "[local-core] broke stale migrate.lock before init path={}", display(db_path));
    diagnostic_log::log("warn", "library", "broke stale migrate.lock before library init",
                        {{"db_path", display(db_path)}});
  }
  {
    const auto phase = boot_e4_timing::phase_scope("legacy_data_migration");
    if (auto migrated = migrate_legacy_data(legacy_local_core_dir(), local_core_root()); !migrated) {
      return failure_for("legacy data migration failed: " + migrated.error().message, db_path);
    }
  }
  if (Status made = corvane::fs::create_private_dirs(local_core_root()); !made) {
    return failure_for(
        fmt::format("failed to create local-core root {}: {}", display(local_core_root()), made.error().message), db_path);
  }
  const local::Config config = build_engine_config(db_path);
  if (auto settled = settle_previous_migration(core, db_path, config)) return std::move(*settled);
  return open_engine(core, db_path, config);
}

std::optional<std::string> local_core_init_failed_message(LocalCoreHandle& core) {
  auto guard = core.state.lock();
  if (guard.was_poisoned()) return std::nullopt;
  if (auto* failed = std::get_if<Failed>(&*guard)) return failed->error;
  if (std::holds_alternative<NotInitialized>(*guard) &&
      local_library::catalog_init_gate::is_open(core)) {
    return std::string("engine never initialized — Reset available");
  }
  return std::nullopt;
}

bool is_degraded(LocalCoreHandle& core) {
  auto guard = core.state.lock();
  return !guard.was_poisoned() && std::holds_alternative<Degraded>(*guard);
}

// ---- events ----

void set_event_handle(LocalCoreHandle& core, std::shared_ptr<events::EventSink> sink) {
  std::lock_guard lock(core.event_sink_mutex);
  if (core.event_sink_owner) {
    CORVANE_LOG_DEBUG(kTarget, "[local-core] event handle already set — ignoring duplicate");
    return;
  }
  core.event_sink_owner = std::move(sink);
  core.event_sink.store(core.event_sink_owner.get());
}

events::EventSink* event_handle(LocalCoreHandle& core) { return core.event_sink.load(); }

void emit_local_core_event_text(LocalCoreHandle& core, std::string_view name, std::string payload_json) {
  events::EventSink* sink = event_handle(core);
  if (sink == nullptr) return;
  try {
    sink->emit(name, std::move(payload_json));
  } catch (const std::exception&) {
    // Events are best effort.
  }
}

void emit_local_core_event(LocalCoreHandle& core, std::string_view name, const nlohmann::json& payload) {
  if (event_handle(core) == nullptr) return;
  emit_local_core_event_text(core, name, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void report_init_failure(LocalCoreHandle& core, const LocalCoreInitFailure& failure) {
  emit_local_core_event_text(core, "local_core_init_failed", failure_json(failure));
}

void report_degraded_init(LocalCoreHandle& core, const LocalCoreInitFailure& failure) {
  emit_local_core_event_text(core, "local_core_migration_pending", failure_json(failure));
}

// ---- opening and releasing ----

SharedLibrary post_open_folder_hygiene(SharedLibrary engine) {
  if (!engine || engine->is_read_only()) return engine;
  if (auto disabled = engine->disable_folders_with_missing_paths(); !disabled) {
    CORVANE_LOG_WARN(kTarget, "[local-core] folder prune at init failed: {}", disabled.error().message);
  } else if (*disabled > 0) {
    CORVANE_LOG_INFO(kTarget, "[local-core] disabled {} folder row(s) with missing paths at init", *disabled);
  }
  if (auto enabled = engine->enable_folders_with_present_paths(); !enabled) {
    CORVANE_LOG_WARN(kTarget, "[local-core] folder re-enable at init failed: {}", enabled.error().message);
  } else if (*enabled > 0) {
    CORVANE_LOG_INFO(kTarget, "[local-core] re-enabled {} folder row(s) whose paths are available", *enabled);
  }
  return engine;
}

void release_catalog_side_state(LocalCoreHandle& core) {
  local_library::catalog_init_gate::set_quietly(core,
                                                local_library::catalog_init_gate::GateState::Pending);
  local_library::commands::reset_library_write_initialized(core);
  // Kept read connections would hold the released catalogue file open.
  local_library::read_governance::reset_read_pool(core);
}

void release_catalog_db_handles(LocalCoreHandle& core) {
  // A scan that has answered may still be writing its clean-up passes and stable ids.
  if (!local_library::scan_after_reply::wait_for_scans_finishing_after_reply(core, std::chrono::minutes(2))) {
    CORVANE_LOG_WARN(kTarget, "[local-core] catalog closed while a scan was still finishing after its reply");
  }
  // The engine reference is dropped after the lock is let go: closing connections may take a
  // while and must not hold up callers of `local_core`.
  LocalCoreState dropped{NotInitialized{}};
  {
    auto locked = lock_local_core_state(core);
    if (!locked) return;
    std::swap(dropped, **locked);
  }
  release_catalog_side_state(core);
}

void reset_for_tests(LocalCoreHandle& core) {
  (void)wait_for_post_scan_tasks(core, std::chrono::seconds(30));
  auto guard = core.state.lock();
  *guard = NotInitialized{};
  core.state.clear_poison();
  local_library::catalog_init_gate::set_quietly(core,
                                                local_library::catalog_init_gate::GateState::Pending);
}

}  // namespace corvane::local_core_adapter
