#include "corvane-local/library.hpp"

#include <atomic>
#include <condition_variable>
#include <thread>

#include "common/tracing.hpp"
#include "corvane-local/artwork/art_source.hpp"
#include "corvane-local/artwork/local_pass.hpp"
#include "corvane-local/artwork/repair.hpp"
#include "corvane-local/artwork/sidecar_sweep.hpp"
#include "corvane-local/db/browse_indexes.hpp"
#include "corvane-local/db/connection.hpp"
#include "corvane-local/db/migrate.hpp"
#include "corvane-local/db/migration_lock.hpp"
#include "corvane-local/jobs/reclaim.hpp"
#include "corvane-local/db/migration_state.hpp"
#include "corvane-local/db/wal_checkpointer.hpp"
#include "corvane-local/error.hpp"
#include "corvane-local/io.hpp"
#include "corvane-local/jobs/handlers.hpp"
#include "corvane-local/playback.hpp"
#include "corvane-local/scanner/identity_fragments.hpp"
#include "corvane-local/scanner/identity_repairs.hpp"
#include "corvane-local/thread_read_connection.hpp"

namespace corvane::local {
namespace {

using Clock = std::chrono::steady_clock;
using tracing::Level;

constexpr std::string_view kTargetBoot = "corvane_local::boot_e4";
constexpr std::string_view kLibraryLibraryTarget = "corvane_local::library";
constexpr auto kHeartbeatPeriod = std::chrono::seconds(30);
constexpr auto kPollInterval = std::chrono::milliseconds(10);

std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

void emit_phase(std::string_view message, std::string_view phase, Clock::time_point since) {
  tracing::emit(Level::Info, kTargetBoot, message,
                {{"phase", phase}, {"duration_ms", elapsed_ms(since)}});
}

Status prepare_data_dir(const std::filesystem::path& dir) {
  if (auto parent = config::ensure_parent_dir(dir / ".keep"); !parent) return parent;
  return config::ensure_dir(dir);
}

// The migration heartbeat: refreshes the run's heartbeat every 30 s until stopped.
class MigrationHeartbeat {
 public:
  explicit MigrationHeartbeat(std::filesystem::path db_path) : db_path_(std::move(db_path)) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // Without a thread the migrations still run; only their liveness record goes stale
      // during a long step, which the peers' stale-heartbeat rules already cover.
      tracing::emit(Level::Warn, kLibraryLibraryTarget,
                    "migration heartbeat thread could not be started — migrating without it");
    }
  }
  MigrationHeartbeat(const MigrationHeartbeat&) = delete;
  MigrationHeartbeat& operator=(const MigrationHeartbeat&) = delete;
  ~MigrationHeartbeat() { stop(); }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stop_.store(true);
      wake_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    while (!stop_.load()) {
      bool period_passed = false;
      {
        std::unique_lock lock(mutex_);
        if (stop_.load()) return;
        period_passed = wake_.wait_for(lock, kHeartbeatPeriod) == std::cv_status::timeout;
      }
      if (stop_.load()) return;
      if (period_passed) db::migration_state::touch_heartbeat(db_path_);
    }
  }

  std::filesystem::path db_path_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
};

// A connection taken over from a holder that failed may still be inside that holder's
// transaction; roll it back so its half-done work is neither committed nor built upon.
void end_abandoned_transaction(sqlite::Database& db) {
  if (db.is_open() && !db.is_autocommit()) (void)db.exec("ROLLBACK");
}

// The write connection's commits leave the log's checkpoints to a thread of their own; without
// one, SQLite's automatic checkpoint inside the commit stays.
void start_wal_checkpointer(LibraryInner& inner, const std::filesystem::path& db_path) {
  auto started = db::WalCheckpointer::start(db_path);
  if (!started) {
    tracing::emit(Level::Warn, kLibraryLibraryTarget,
                  "log checkpoint thread unavailable — checkpointing inside commits",
                  {{"error", started.error().message}});
    return;
  }
  inner.checkpointer = std::move(*started);
  auto write = inner.conn.lock();
  write->set_wal_hook([checkpointer = inner.checkpointer.get()](const sqlite::Database::WalCommit& commit) {
    checkpointer->after_commit(commit);
  });
}

}  // namespace

std::string source_label(const std::source_location& where) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line());
}

// ---- guards -------------------------------------------------------------------------------

WriteDbGuard::WriteDbGuard(WriteConnectionMutex::Guard lock, std::string label,
                           std::shared_ptr<scanner::ScanSession> session)
    : label_(std::move(label)), session_(std::move(session)) {
  io::note_write_mutex_holder(*session_, label_);
  taken_at_ = Clock::now();
  lock_.emplace(std::move(lock));
}

WriteDbGuard::WriteDbGuard(WriteDbGuard&& other) noexcept
    : label_(std::move(other.label_)),
      session_(std::move(other.session_)),
      taken_at_(other.taken_at_),
      lock_(std::move(other.lock_)) {
  other.lock_.reset();
}

WriteDbGuard::~WriteDbGuard() {
  if (!lock_) return;
  io::record_write_guard_held_ms(*session_, elapsed_ms(taken_at_), label_);
  io::clear_write_mutex_holder(*session_);
  lock_.reset();
}

sqlite::Database& DbConnectionGuard::db() {
  if (auto* write = std::get_if<WriteDbGuard>(&held_)) return write->db();
  return *std::get<ConnectionMutex::Guard>(held_);
}

// ---- opening ------------------------------------------------------------------------------

Result<LocalLibrary> LocalLibrary::open(Config config, db::migrate::CatalogRepairs* repairs,
                                        std::shared_ptr<scanner::ScanSession> scan_session) {
  if (auto s = prepare_data_dir(config.artwork_dir); !s) return std::move(s).error();
  if (auto s = prepare_data_dir(config.thumbs_dir); !s) return std::move(s).error();

  const std::filesystem::path db_path = config.db_path;
  auto lock = db::migration_lock::DbMigrationLock::acquire_exclusive(db_path);
  if (!lock) return errors::io(db_path, lock.error().message);
  // The lock is held until this function returns, on every path out.
  const db::migration_state::MigrationState run_state =
      db::migration_state::begin_migration_run(db_path);
  (void)run_state;

  MigrationHeartbeat heartbeat(db_path);
  auto started = Clock::now();
  auto write = db::open_connection(db_path);
  if (!write) {
    heartbeat.stop();
    return std::move(write).error();
  }
  emit_phase("db open", "db_open", started);

  started = Clock::now();
  // The engine's own repairs, when the caller gives none, live for the migrations' run only.
  scanner::identity_fragments::FragmentCatalogRepairs fragment_repairs;
  scanner::IdentityCatalogRepairs engine_repairs(&fragment_repairs);
  auto migrated = db::migrate::run_migrations_inner(
      *write, db_path, repairs != nullptr ? repairs : &engine_repairs);
  emit_phase("migrations complete", "migrations_total", started);
  heartbeat.stop();

  if (!migrated) {
    const std::string text = migrated.error().message;
    db::migration_state::mark_aborted(db_path, text);
    return errors::migration(text);
  }
  db::migration_state::mark_completed(db_path);

  if (auto repaired = db::migrate::repair_native_absolute_paths(*write, "stored_path_repair");
      !repaired) {
    tracing::emit(Level::Warn, kLibraryLibraryTarget,
                  "stored absolute_path separator repair failed at init",
                  {{"error", repaired.error().message}});
  }

  // A first fill of the catalogue that died before its end left the browse indexes out.
  if (auto restored = db::browse_indexes::restore(*write); !restored) {
    tracing::emit(Level::Warn, kLibraryLibraryTarget, "browse index restore failed at init",
                  {{"error", restored.error().message}});
  }

  started = Clock::now();
  auto read = db::open_read_connection(db_path);
  if (!read) return std::move(read).error();
  emit_phase("read connection open", "read_connection_open", started);

  // Jobs a process left running when it ended go back to pending before anything claims again:
  // all of them when no other engine has the catalogue open, else those past the claim lease.
  bool claimers_all_ended = false;
  auto presence = db::engine_presence::EnginePresence::join(db_path, claimers_all_ended);
  if (!presence) {
    tracing::emit(Level::Warn, kLibraryLibraryTarget, "engine presence unavailable — running jobs left to their lease",
                  {{"error", presence.error().message}});
  }
  if (auto reclaimed = jobs::reclaim_abandoned_running_jobs(*write, presence && claimers_all_ended); !reclaimed) {
    tracing::emit(Level::Warn, kLibraryLibraryTarget, "reclaiming running jobs at open failed",
                  {{"error", reclaimed.error().message}});
  }

  auto inner = std::make_shared<LibraryInner>(std::move(config), std::move(*write),
                                              std::move(*read), playback::StubPlayback::create(),
                                              false);
  if (presence) inner->presence.emplace(std::move(*presence));
  if (scan_session) inner->scan_session = std::move(scan_session);
  start_wal_checkpointer(*inner, db_path);
  return LocalLibrary(std::move(inner));
}

Result<LocalLibrary> LocalLibrary::open_degraded_read_only(
    Config config, std::shared_ptr<scanner::ScanSession> scan_session) {
  if (auto s = prepare_data_dir(config.artwork_dir); !s) return std::move(s).error();
  if (auto s = prepare_data_dir(config.thumbs_dir); !s) return std::move(s).error();
  if (auto waited = db::migration_lock::DbMigrationLock::wait_for_peer_migrations(config.db_path);
      !waited) {
    return errors::io(config.db_path, waited.error().message);
  }
  auto read = db::open_read_connection(config.db_path);
  if (!read) return std::move(read).error();
  auto memory = sqlite::Database::open(":memory:", db::write_open_flags());
  if (!memory) return std::move(memory).error();
  auto inner = std::make_shared<LibraryInner>(std::move(config), std::move(*memory),
                                              std::move(*read), playback::StubPlayback::create(),
                                              true);
  if (scan_session) inner->scan_session = std::move(scan_session);
  return LocalLibrary(std::move(inner));
}

void LocalLibrary::set_job_handlers(std::shared_ptr<jobs::JobHandlers> handlers) {
  std::lock_guard lock(inner_->handlers_mutex);
  inner_->handlers = std::move(handlers);
}

std::shared_ptr<jobs::JobHandlers> LocalLibrary::job_handlers() const {
  std::lock_guard lock(inner_->handlers_mutex);
  return inner_->handlers;
}

// ---- connections --------------------------------------------------------------------------

DbConnectionGuard LocalLibrary::connection(std::source_location where) const {
  if (inner_->read_only) return DbConnectionGuard(read_connection());
  std::string label = source_label(where);
  std::optional<WriteConnectionMutex::Guard> lock;
  if (io::catalog_reset_priority(*inner_->scan_session)) {
    while (true) {
      if (auto attempt = inner_->conn.try_lock()) {
        lock.emplace(std::move(*attempt));
        break;
      }
      std::this_thread::sleep_for(kPollInterval);
    }
  } else {
    lock.emplace(inner_->conn.lock());
  }
  if (lock->was_poisoned()) {
    end_abandoned_transaction(**lock);
    inner_->conn.clear_poison();
    if (!inner_->poison_logged.exchange(true)) {
      tracing::emit(
          Level::Error, kLibraryLibraryTarget,
          "SQLite connection mutex was poisoned — a worker thread panicked while holding the "
          "database lock (typically during tag persistence or artwork extraction). Subsequent "
          "jobs recover the lock but data from the panicking thread may be incomplete; check "
          "logs above for the original panic.");
    }
  }
  return DbConnectionGuard(WriteDbGuard(std::move(*lock), std::move(label), inner_->scan_session));
}

ConnectionMutex::Guard LocalLibrary::read_connection() const {
  // A thread with a read connection of its own for this catalogue uses it (see
  // ThreadReadConnection); every other reader shares one.
  if (ConnectionMutex* own = ThreadReadConnection::of_this_thread(inner_->config.db_path)) return own->lock();
  ConnectionMutex::Guard guard = inner_->read_conn.lock();
  if (guard.was_poisoned()) {
    tracing::emit(Level::Warn, kLibraryLibraryTarget,
                  "recovering from poisoned read database connection mutex");
  }
  return guard;
}

std::optional<WriteDbGuard> LocalLibrary::try_connection_for_at(std::chrono::nanoseconds timeout,
                                                               std::source_location where) const {
  if (inner_->read_only) return std::nullopt;
  std::string label = source_label(where);
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  while (true) {
    // Waits on the mutex itself: the holder's release hands it over at once, where polling
    // would leave it idle for up to a poll interval.
    const auto left = deadline - Clock::now();
    auto lock = left > Clock::duration::zero() ? inner_->conn.try_lock_for(left) : inner_->conn.try_lock();
    if (lock && !lock->was_poisoned()) return WriteDbGuard(std::move(*lock), std::move(label), inner_->scan_session);
    const bool poisoned = lock.has_value();
    lock.reset();
    if (Clock::now() >= deadline) {
      io::log_write_mutex_busy_after(*inner_->scan_session, elapsed_ms(start));
      return std::nullopt;
    }
    // A poisoned connection is left to a blocking taker to recover.
    if (poisoned) std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace corvane::local

// ==== artwork repairs and passes: forwarders to artwork:: ====
namespace corvane::local {

Result<artwork::art_source::ArtSourceSplit> LocalLibrary::count_art_source_split() const {
  return artwork::art_source::count_art_source_split(*this);
}
Result<artwork::repair::SplitRowRepair> LocalLibrary::repair_split_album_rows() const {
  return artwork::repair::repair_split_album_rows(*this);
}
Result<std::uint32_t> LocalLibrary::count_covers_pending_cloud() const {
  return artwork::local_pass::count_covers_pending_cloud(*this);
}
Result<std::vector<std::int64_t>> LocalLibrary::albums_missing_local_artwork(
    const std::optional<std::vector<std::int64_t>>& folder_ids) const {
  return artwork::local_pass::albums_missing_local_artwork_scoped(*this, folder_ids);
}
Result<artwork::sidecar_sweep::SidecarSweepReport> LocalLibrary::run_sidecar_folder_art_sweep()
    const {
  return artwork::sidecar_sweep::run_sidecar_folder_art_sweep(*this);
}
Result<artwork::repair::ArtworkPrecedenceRepair> LocalLibrary::repair_artwork_precedence_scoped(
    const std::optional<std::vector<std::int64_t>>& album_ids) const {
  return artwork::repair::repair_artwork_precedence_scoped(*this, album_ids);
}
Result<artwork::repair::MissingArtworkRepairReport> LocalLibrary::repair_missing_extracted_artwork()
    const {
  return artwork::repair::repair_missing_extracted_artwork(*this);
}
Result<artwork::local_pass::FastLocalArtPassReport> LocalLibrary::run_fast_local_art_pass_for_albums(
    const std::vector<std::int64_t>& album_ids) const {
  return artwork::local_pass::run_fast_local_art_pass_for_albums(*this, album_ids);
}
artwork::local_pass::FastLocalArtPassReport LocalLibrary::run_local_art_workers_for_albums(
    const std::vector<std::int64_t>& album_ids) const {
  return artwork::local_pass::run_local_art_workers_for_albums(*this, album_ids);
}
Result<bool> LocalLibrary::album_has_local_artwork(std::int64_t album_id) const {
  return artwork::album_has_local_artwork(*this, album_id);
}
Result<bool> LocalLibrary::extract_local_art_for_album(std::int64_t album_id) const {
  return artwork::extract_local_art_for_album(*this, album_id);
}
Result<bool> LocalLibrary::sidecar_sweep_needed() const {
  return artwork::sidecar_sweep::sidecar_sweep_needed(*this);
}

}  // namespace corvane::local
// ==== end artwork repairs and passes ====

// ==== catalogue identity repairs ====
#include "corvane-local/scanner/compilations_repair.hpp"
#include "corvane-local/scanner/dedupe.hpp"
#include "corvane-local/scanner/disc_splits.hpp"
#include "corvane-local/scanner/file_catalog.hpp"

namespace corvane::local {

Result<scanner::dedupe::DedupeRepairReport> LocalLibrary::repair_duplicate_files() const {
  return scanner::dedupe::repair_duplicate_files(*this);
}
Result<scanner::dedupe::AlbumDedupeRepairReport> LocalLibrary::repair_duplicate_albums() const {
  return scanner::dedupe::repair_duplicate_albums(*this);
}
Result<std::uint32_t> LocalLibrary::merge_split_compilations() const {
  DbConnectionGuard db = connection();
  return scanner::compilations::merge_split_compilations(*db);
}
Result<std::uint32_t> LocalLibrary::split_multi_disc_albums_scoped(
    const std::vector<std::int64_t>& album_ids) const {
  DbConnectionGuard db = connection();
  return scanner::disc_splits::split_multi_disc_albums_scoped(*db, album_ids);
}
Result<std::int64_t> LocalLibrary::backfill_aiff_format_extensions() const {
  DbConnectionGuard db = connection();
  return scanner::format::backfill_aiff_extensions(*db);
}
Result<std::uint32_t> LocalLibrary::repair_va_misfiled_albums_scoped(
    const std::vector<std::int64_t>& album_ids) const {
  DbConnectionGuard db = connection();
  return scanner::compilations::repair_va_misfiled_albums_scoped(*db, album_ids);
}
Result<scanner::dedupe::StartupAlbumIdentityRepairPlan>
LocalLibrary::plan_startup_album_identity_repair() const {
  return scanner::dedupe::plan_startup_album_identity_repair(*this);
}

}  // namespace corvane::local
// ==== end catalogue identity repairs ====
