// Recovery from an engine that refuses the catalogue: check the schema on disk, retry the
// migrations, rebuild an empty catalogue beside a fossil of the old one, or serve the old one
// read-only.
//
// A rebuild replaces the catalogue only when the file is missing or its schema is positively
// unsound, and never while another live process has it open: an unreadable file or a busy
// peer is served read-only instead. The old catalogue's write-ahead log is checkpointed before
// the swap and the fossil is a hard link of the live file, so a process killed at any step
// leaves the old or the new catalogue in place and the fossil intact.

#include "local_library/engine_handle/local_core_recovery.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/time.hpp"
#include "corvane-local/db/connection.hpp"
#include "corvane-local/db/engine_presence.hpp"
#include "corvane-local/db/lock_liveness.hpp"
#include "corvane-local/db/migrate.hpp"
#include "corvane-local/db/migration_lock.hpp"
#include "corvane-local/db/migration_state.hpp"
#include "corvane-local/scanner/tags/read_tags_job.hpp"
#include "diagnostics/startup_timing.hpp"
#include "local_library/engine_handle/library_listener.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/engine_handle/engine_job_handlers.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::local_core_adapter {
namespace fs = std::filesystem;
using local::db::migrate::SchemaIntegrityReport;

namespace {

std::string path_text(const fs::path& path) { return path.string(); }

std::string list_form(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", \"" : "\"") + names[i] + "\"";
  return out + "]";
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

Result<SharedLibrary> open_writable(LocalCoreHandle& core, const local::Config& config) {
  auto opened = local::LocalLibrary::open(config, nullptr, core.scan_session);
  if (!opened) return std::move(opened).error();
  auto engine = std::make_shared<local::LocalLibrary>(std::move(*opened));
  engine->set_job_handlers(make_engine_job_handlers());
  return SharedLibrary(std::move(engine));
}

struct SchemaCheck {
  bool file_missing = false;
  std::optional<SchemaIntegrityReport> report;
};

SchemaCheck check_schema(const fs::path& db_path) {
  std::error_code ec;
  (void)fs::status(db_path, ec);
  if (ec || !path_exists(db_path)) return SchemaCheck{true, std::nullopt};
  auto read = local::db::open_read_connection(db_path);
  if (!read) return {};
  // A file SQLite cannot read as a database (or cannot read now) gives no report: only a
  // schema read in full can be called unsound.
  if (!read->query_one<std::int64_t>("SELECT COUNT(*) FROM sqlite_master")) return {};
  const auto phase = boot_e4_timing::phase_scope("schema_verify");
  return SchemaCheck{false, local::db::migrate::verify_core_schema(*read)};
}

void fsync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::uintmax_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// ---- exclusive access ----

Status take_exclusive_access(LocalCoreHandle& core, const fs::path& db_path) {
  release_catalog_side_state(core);
  remove_own_catalog_lock_files();
  // The migration state goes (a fresh catalogue starts without history); the lock file stays:
  // a waiter may hold it open, and a new file beside it would let two processes migrate.
  std::error_code ec;
  fs::remove(local::db::migration_state::state_file_path(db_path), ec);

  const local_library::LibraryAreas& areas = core.library_areas;
  auto service_pid = areas.read_service_lockfile_pid();
  if (!service_pid || !local::db::lock_liveness::is_pid_alive(*service_pid)) service_pid = areas.read_service_lockfile_pid();
  if (service_pid && local::db::lock_liveness::is_pid_alive(*service_pid)) {
    CORVANE_LOG_INFO(kTarget, "[local-core] stopping peer corvane-service for exclusive catalog rebuild");
    local_library::ServiceProcess* const service = areas.service_process();
    auto stopped = service ? service->graceful_stop_service()
                           : Result<local_library::GracefulStopOutcome>(Error(std::string(local_library::kNotAvailableYet)));
    if (!stopped || !stopped->exited) {
      if (stopped) {
        CORVANE_LOG_WARN(kTarget, "[local-core] peer service did not exit before rebuild held_ms={} forced={}",
                         stopped->held_ms, stopped->forced);
      }
      return Error("peer service still holds the catalog: " +
                   (stopped ? std::string("did not exit") : stopped.error().message));
    }
  }
  if (auto waited = local::db::migration_lock::DbMigrationLock::wait_for_peer_migrations(db_path); !waited) {
    return Error("wait for peer migrations before rebuild: " + waited.error().message);
  }
  for (int poll = 0; poll < 100; ++poll) {
    auto migrating = local::db::migration_lock::DbMigrationLock::is_peer_migrating(db_path);
    if (!migrating || !*migrating) break;
    if (poll == 99) return Error("timed out waiting for peer migration lock before catalog rebuild");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto held = local::db::lock_liveness::is_held_elsewhere(local::db::engine_presence::presence_file_path(db_path));
  if (held && *held) return Error("another process has the catalog open — rebuild refused");
  return {};
}

// ---- build, validate, promote ----

Status build_and_validate(LocalCoreHandle& core, const fs::path& temp, const local::Config& config,
                          const RebuildStepReached& reached) {
  local::Config temp_config = config;
  temp_config.db_path = temp;
  {
    auto built = local::LocalLibrary::open(temp_config, nullptr, core.scan_session);
    if (!built) return Error("build rebuilt catalog: " + built.error().message);
  }
  reached("built");
  if (!path_exists(temp)) return Error("rebuilt catalog missing");
  auto read = local::db::open_read_connection(temp);
  if (!read) return Error("open rebuilt catalog: " + read.error().message);
  const auto report = local::db::migrate::verify_core_schema(*read);
  if (!report.ok) return Error("rebuilt catalog schema invalid missing=" + list_form(report.missing));
  reached("validated");
  return {};
}

// Folds the live catalogue's write-ahead log into the file so the fossil holds every
// committed row; a log that cannot be folded in goes beside the fossil under its name.
Status checkpoint_live(const fs::path& db_path, const fs::path& fossil, const RebuildStepReached& reached) {
  {
    auto db = sqlite::Database::open(db_path.string(), local::db::write_open_flags());
    if (db) {
      (void)db->set_busy_timeout(std::chrono::seconds(5));
      (void)db->exec("PRAGMA wal_checkpoint(TRUNCATE);");
    }
  }
  reached("checkpointed");
  const fs::path wal = sidecar_path(db_path, "-wal");
  if (size_or_zero(wal) == 0) return {};
  std::error_code ec;
  fs::create_hard_link(wal, sidecar_path(fossil, "-wal"), ec);
  if (ec) fs::copy_file(wal, sidecar_path(fossil, "-wal"), fs::copy_options::overwrite_existing, ec);
  if (ec) return Error("keep live catalog log beside the fossil: " + ec.message());
  return {};
}

Status promote(const fs::path& db_path, const fs::path& temp, const fs::path& fossil, std::string_view reason,
               const RebuildStepReached& reached) {
  if (path_exists(db_path)) {
    if (auto kept = checkpoint_live(db_path, fossil, reached); !kept) return kept;
    std::error_code ec;
    fs::create_hard_link(db_path, fossil, ec);
    if (ec) {
      ec.clear();
      fs::copy_file(db_path, fossil, fs::copy_options::none, ec);
    }
    if (ec) return Error("backup live catalog before promote: " + ec.message());
    fsync_dir(db_path.parent_path());
    reached("fossil_linked");
    for (const auto& side : {sidecar_path(db_path, "-wal"), sidecar_path(db_path, "-shm")}) {
      fs::remove(side, ec);
      if (ec) return Error(fmt::format("failed deleting {}: {}", path_text(side), ec.message()));
    }
    reached("side_files_moved");
  }
  std::error_code ec;
  fs::rename(temp, db_path, ec);
  if (ec) {
    (void)delete_database_sidecars(temp);
    return Error("promote rebuilt catalog: " + ec.message());
  }
  fsync_dir(db_path.parent_path());
  reached("promoted");
  for (const auto& side : {sidecar_path(temp, "-wal"), sidecar_path(temp, "-shm")}) {
    fs::remove(side, ec);
    if (ec) return Error(fmt::format("failed deleting {}: {}", path_text(side), ec.message()));
  }
  CORVANE_LOG_WARN(kTarget, "[local-core] promoted rebuilt catalog; fossil backup at {} ({})", path_text(fossil), reason);
  return {};
}

std::string utc_stamp_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &utc);
  return text;
}

using LadderOutcome = std::variant<LocalCoreInitOutcome, LocalCoreInitFailure>;

LadderOutcome engine_reopened(const fs::path& db_path, SharedLibrary engine) {
  CORVANE_LOG_WARN(kTarget, "[local-core] schema self-heal succeeded — catalog reopened path={}", path_text(db_path));
  return LocalCoreInitOutcome{InitReady{post_open_folder_hygiene(std::move(engine))}};
}

LadderOutcome serve_read_only(LocalCoreHandle& core, const fs::path& db_path, const local::Config& config,
                              const std::string& failure_text) {
  auto opened = local::LocalLibrary::open_degraded_read_only(config, core.scan_session);
  if (!opened) {
    return LocalCoreInitFailure{"database migration failed (" + failure_text +
                                    ") and degraded read-only open failed: " + opened.error().message,
                                path_text(db_path), true};
  }
  CORVANE_LOG_WARN(kTarget, "[local-core] serving catalog read-only on prior schema — library upgrade pending");
  std::string message = local::db::migration_state::migration_pending_user_message(db_path).value_or(failure_text);
  diagnostic_log::log("warn", "library", "local core migration pending — catalog read-only",
                      {{"db_path", path_text(db_path)},
                       {"error", failure_text},
                       {"user_message", message},
                       {"state", "degraded"}});
  return LocalCoreInitOutcome{
      InitDegraded{std::make_shared<local::LocalLibrary>(std::move(*opened)), std::move(message)}};
}

// Retries the migrations on an unsound schema; an engine only when the schema then holds.
std::optional<SharedLibrary> heal_by_migrating(LocalCoreHandle& core, const fs::path& db_path,
                                               const local::Config& config, const SchemaIntegrityReport& report) {
  const std::string user_message = local::db::migrate::schema_integrity_user_message(report);
  CORVANE_LOG_WARN(kTarget, "[local-core] schema integrity failed missing={} migrations={}/{} — attempting migration heal",
                   list_form(report.missing), report.applied, report.expected);
  std::string joined;
  for (std::size_t i = 0; i < report.missing.size(); ++i) joined += (i ? "," : "") + report.missing[i];
  boot_e4_timing::phase_event("schema_verify", "action=migrate_heal missing=" + joined);
  diagnostic_log::log("warn", "library", "local library schema self-heal — retrying migrations before rebuild",
                      {{"missing", report.missing},
                       {"applied_migrations", report.applied},
                       {"expected_migrations", report.expected},
                       {"user_message", user_message}});
  auto healed = open_writable(core, config);
  if (!healed) {
    CORVANE_LOG_WARN(kTarget, "[local-core] migration heal failed: {}", healed.error().message);
    return std::nullopt;
  }
  const SchemaCheck again = check_schema(db_path);
  if (again.report && !again.report->ok) {
    CORVANE_LOG_WARN(kTarget, "[local-core] schema still incomplete after migration heal");
    return std::nullopt;
  }
  CORVANE_LOG_INFO(kTarget, "[local-core] schema migration heal succeeded");
  boot_e4_timing::phase_event("schema_verify", "action=migrate_heal_ok");
  return std::move(*healed);
}

}  // namespace

fs::path rebuild_temp_path(const fs::path& db_path) {
  fs::path out = db_path;
  return out.replace_extension("rebuild.tmp.sqlite");
}

fs::path fossil_path(const fs::path& db_path, std::string_view utc_stamp) {
  fs::path out = db_path;
  return out.replace_extension("fossil-" + std::string(utc_stamp) + ".sqlite.bak");
}

Result<SharedLibrary> rebuild_fossil_catalog(LocalCoreHandle& core, const fs::path& db_path,
                                             const local::Config& config, std::string_view reason) {
  return rebuild_fossil_catalog(core, db_path, config, reason, [](std::string_view) {});
}

Result<SharedLibrary> rebuild_fossil_catalog(LocalCoreHandle& core, const fs::path& db_path,
                                             const local::Config& config, std::string_view reason,
                                             const RebuildStepReached& reached) {
  diagnostic_log::log("warn", "library", "local library catalog rebuild — fossil backup",
                      {{"db_path", path_text(db_path)}, {"reason", std::string(reason)}});
  CORVANE_LOG_INFO(kTarget, "[local-core] prepare_exclusive_catalog_access_for_rebuild path={}", path_text(db_path));
  if (auto exclusive = take_exclusive_access(core, db_path); !exclusive) {
    CORVANE_LOG_WARN(kTarget, "[local-core] fossil rebuild refused — original catalog preserved at {}: {}",
                     path_text(db_path), exclusive.error().message);
    return Error("rebuild after fossil backup failed: " + exclusive.error().message);
  }
  const fs::path temp = rebuild_temp_path(db_path);
  (void)delete_database_sidecars(temp);
  Status done = build_and_validate(core, temp, config, reached);
  if (done) done = promote(db_path, temp, fossil_path(db_path, utc_stamp_now()), reason, reached);
  if (!done) {
    (void)delete_database_sidecars(temp);
    if (!path_exists(db_path)) {
      CORVANE_LOG_ERROR(kTarget, "[local-core] fossil rebuild failed and live catalog missing: {}", done.error().message);
    } else {
      CORVANE_LOG_WARN(kTarget, "[local-core] fossil rebuild failed — original catalog preserved at {}: {}",
                       path_text(db_path), done.error().message);
    }
    return Error("rebuild after fossil backup failed: " + done.error().message);
  }
  auto reopened = open_writable(core, config);
  if (!reopened) return Error("reopen catalog after rebuild: " + reopened.error().message);
  return reopened;
}

std::variant<LocalCoreInitOutcome, LocalCoreInitFailure> recover_from_open_failure(LocalCoreHandle& core,
                                                                                  const fs::path& db_path,
                                                                                  const local::Config& config,
                                                                                  const std::string& failure_text) {
  const SchemaCheck check = check_schema(db_path);
  bool rebuild = false;
  if (!check.report) {
    // Only a missing file is rebuilt; one that cannot be read now may be busy or on a slow disk.
    rebuild = check.file_missing;
  } else if (check.report->ok) {
    CORVANE_LOG_INFO(kTarget, "[local-core] schema integrity OK — retrying LocalLibrary::new");
    if (auto retried = open_writable(core, config)) return engine_reopened(db_path, std::move(*retried));
  } else {
    if (auto healed = heal_by_migrating(core, db_path, config, *check.report)) {
      return engine_reopened(db_path, std::move(*healed));
    }
    rebuild = true;
  }
  if (rebuild) {
    *core.repair_status.lock() = "Library repair in progress — your music files on disk are not affected.";
    auto rebuilt = rebuild_fossil_catalog(core, db_path, config, "schema integrity self-heal");
    *core.repair_status.lock() = std::nullopt;
    if (rebuilt) return engine_reopened(db_path, std::move(*rebuilt));
  }
  return serve_read_only(core, db_path, config, failure_text);
}

}  // namespace corvane::local_core_adapter
