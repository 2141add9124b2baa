#pragma once
// The library engine's facade: the one object through which both programs reach the
// catalogue, its job queue and its folders. Cheap to copy; the engine state lives until the
// last copy lets go.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/fifo_timed_mutex.hpp"
#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "corvane-local/config.hpp"
#include "corvane-local/db/engine_presence.hpp"
#include "corvane-local/jobs/job.hpp"
#include "corvane-local/scanner/freshness_lag.hpp"
#include "corvane-local/scanner/session.hpp"
#include "corvane-local/scanner/tags/folder_gate.hpp"
#include "corvane-local/scanner/wal_checkpoint_state.hpp"
#include "lib/sqlite/sqlite.hpp"

// The types of each area's operations are declared here only: a file includes the header of
// the area it uses (catalog/model.hpp, artwork/repair.hpp, ...), so a change to one area does
// not rebuild every user of the facade.
namespace corvane::local::db::migrate {
class CatalogRepairs;
}
namespace corvane::local::jobs {
class JobHandlers;
}
namespace corvane::local::playback {
class PlaybackController;
}
namespace corvane::local::model {
struct Folder;
struct LibraryFile;
struct AlbumSummary;
struct ScanRun;
struct SearchResults;
}  // namespace corvane::local::model
namespace corvane::local {
struct ScanReconciliationReport;
}
namespace corvane::local::scanner::dedupe {
struct DedupeRepairReport;
struct AlbumDedupeRepairReport;
struct StartupAlbumIdentityRepairPlan;
}  // namespace corvane::local::scanner::dedupe
namespace corvane::local::artwork::art_source {
struct ArtSourceSplit;
}
namespace corvane::local::artwork::local_pass {
struct FastLocalArtPassReport;
}
namespace corvane::local::artwork::repair {
struct ArtworkPrecedenceRepair;
struct MissingArtworkRepairReport;
struct SplitRowRepair;
}  // namespace corvane::local::artwork::repair
namespace corvane::local::artwork::sidecar_sweep {
struct SidecarSweepReport;
}

namespace corvane::local::db {
class WalCheckpointer;
}
namespace corvane::local::scanner::tags {
struct FirstFillCarry;
}

namespace corvane::local {

// Timed: a taker with a limit waits on the mutex rather than polling it.
using ConnectionMutex = PoisonMutex<sqlite::Database, std::timed_mutex>;
// The write connection serves its takers in turn: the passes that write batch after batch (the
// start-up re-key, the materialisation sweeps) take it again right after each commit, and a
// writer waiting beside them gets it before their next batch rather than after their last.
using WriteConnectionMutex = PoisonMutex<sqlite::Database, FifoTimedMutex>;

struct LibraryInner {
  LibraryInner(Config configuration, sqlite::Database write, sqlite::Database read,
               std::shared_ptr<playback::PlaybackController> controller, bool is_read_only)
      : config(std::move(configuration)),
        conn(std::move(write)),
        read_conn(std::move(read)),
        playback(std::move(controller)),
        read_only(is_read_only) {}

  Config config;
  // Checkpoints the write-ahead log off the writers' threads; none on a read-only engine or when
  // it could not be started. Declared before the connections so that it outlives them: the write
  // connection's commits call it, and its own connection, closed last, checkpoints at close.
  std::shared_ptr<db::WalCheckpointer> checkpointer;
  WriteConnectionMutex conn;
  ConnectionMutex read_conn;
  // Whether the write connection's lock was once found left by a failed thread (warned once).
  std::atomic<bool> poison_logged{false};
  std::shared_ptr<playback::PlaybackController> playback;
  const bool read_only;

  // The tag and artwork job work of other parts of the engine (guarded by handlers_mutex).
  std::mutex handlers_mutex;
  std::shared_ptr<jobs::JobHandlers> handlers;

  // This engine's hold on the catalogue's presence file while it is open for writing.
  std::optional<db::engine_presence::EnginePresence> presence;

  // The throttle of the walk's passive checkpoints on this catalogue.
  PoisonMutex<scanner::walk_batch::WalCheckpointState> wal_checkpoint_throttle;

  // The discoveries of this catalogue's new files waiting to become visible in an album.
  scanner::freshness_lag::FreshnessLagTracker freshness_lag;

  // The folder album consensus's view of this catalogue's walks and tag reads.
  scanner::tags::FolderGate folder_gate;

  // A first fill of the empty catalogue that a scan's early batches began, carried to the sweep
  // after its tag reads (see `scanner::tags::FirstFillCarry`); the mutex is held while a batch
  // of it is written.
  std::mutex first_fill_mutex;
  std::shared_ptr<scanner::tags::FirstFillCarry> first_fill;

  // What the scans on this engine record as they go: the opener's, or one of its own.
  std::shared_ptr<scanner::ScanSession> scan_session = std::make_shared<scanner::ScanSession>();
};

// The held write connection, labelled with its taker's source location. Its holder record is
// cleared before the mutex is unlocked.
class WriteDbGuard {
 public:
  WriteDbGuard(WriteConnectionMutex::Guard lock, std::string label,
               std::shared_ptr<scanner::ScanSession> session);
  WriteDbGuard(WriteDbGuard&& other) noexcept;
  WriteDbGuard& operator=(WriteDbGuard&&) = delete;
  WriteDbGuard(const WriteDbGuard&) = delete;
  WriteDbGuard& operator=(const WriteDbGuard&) = delete;
  ~WriteDbGuard();

  sqlite::Database& db() { return **lock_; }
  sqlite::Database* operator->() { return &**lock_; }
  sqlite::Database& operator*() { return **lock_; }
  const std::string& label() const { return label_; }

 private:
  std::string label_;
  // Where the holder is recorded.
  std::shared_ptr<scanner::ScanSession> session_;
  std::chrono::steady_clock::time_point taken_at_;
  std::optional<WriteConnectionMutex::Guard> lock_;
};

// What `LocalLibrary::connection` hands out: the write guard, or the read connection's lock on
// a read-only engine.
class DbConnectionGuard {
 public:
  explicit DbConnectionGuard(WriteDbGuard write) : held_(std::move(write)) {}
  explicit DbConnectionGuard(ConnectionMutex::Guard read) : held_(std::move(read)) {}

  sqlite::Database& db();
  sqlite::Database* operator->() { return &db(); }
  sqlite::Database& operator*() { return db(); }

 private:
  std::variant<WriteDbGuard, ConnectionMutex::Guard> held_;
};

class LocalLibrary {
 public:
  // Prepares the data directories, takes the migration lock, migrates under a heartbeat,
  // repairs stored paths and opens the read connection. Blocks for the whole opening. The scans
  // record into `scan_session` when one is given (the program's, kept across reopenings).
  static Result<LocalLibrary> open(Config config, db::migrate::CatalogRepairs* repairs = nullptr,
                                   std::shared_ptr<scanner::ScanSession> scan_session = nullptr);
  // Serves the catalogue read-only on whatever schema it has: no lock, no migration.
  static Result<LocalLibrary> open_degraded_read_only(
      Config config, std::shared_ptr<scanner::ScanSession> scan_session = nullptr);

  explicit LocalLibrary(std::shared_ptr<LibraryInner> inner) : inner_(std::move(inner)) {}

  const Config& config() const { return inner_->config; }
  bool is_read_only() const { return inner_->read_only; }
  playback::PlaybackController& playback() const { return *inner_->playback; }
  const std::shared_ptr<LibraryInner>& inner() const { return inner_; }
  scanner::ScanSession& scan_session() const { return *inner_->scan_session; }

  void set_job_handlers(std::shared_ptr<jobs::JobHandlers> handlers);
  std::shared_ptr<jobs::JobHandlers> job_handlers() const;

  // ---- connections ----
  DbConnectionGuard connection(std::source_location where = std::source_location::current()) const;
  ConnectionMutex::Guard read_connection() const;
  // The log's checkpoint thread, or null (then checkpoints run on the write connection).
  db::WalCheckpointer* wal_checkpointer() const { return inner_->checkpointer.get(); }
  std::optional<WriteDbGuard> try_connection_for_at(
      std::chrono::nanoseconds timeout,
      std::source_location where = std::source_location::current()) const;

  // ---- folders and reads ----
  Result<model::Folder> add_folder(const std::filesystem::path& path,
                                   std::optional<std::string> label = std::nullopt) const;
  Result<model::Folder> folder_by_id(std::int64_t id) const;
  Result<std::vector<model::Folder>> list_folders() const;
  Result<std::optional<std::string>> folder_path_for_id(std::int64_t id) const;
  Result<std::uint32_t> enable_folders_with_present_paths() const;
  Result<std::uint32_t> disable_folders_with_missing_paths() const;
  Result<std::vector<model::LibraryFile>> list_files(std::uint32_t limit, std::uint32_t offset) const;
  Result<std::vector<model::AlbumSummary>> list_albums(std::uint32_t limit,
                                                       std::uint32_t offset) const;
  Result<std::optional<model::ScanRun>> latest_scan_run(std::optional<std::int64_t> id) const;
  Result<std::optional<model::ScanRun>> latest_scan_run_for_folder(std::int64_t folder_id) const;
  Result<std::vector<std::int64_t>> album_ids_for_folder_ids(
      const std::vector<std::int64_t>& folder_ids) const;
  Result<model::SearchResults> search(std::string_view query, std::uint32_t limit) const;
  Result<model::SearchResults> ranked_search(std::string_view query, std::uint32_t limit,
                                             bool include_missing) const;

  // ---- pending read-tags work ----
  Result<std::vector<std::int64_t>> pending_read_tags_folder_ids() const;
  Result<std::int64_t> pending_read_tags_file_count_for_folder_ids(
      const std::vector<std::int64_t>& folder_ids) const;
  Result<std::uint32_t> enqueue_stranded_read_tags_recovery(std::int64_t folder_id) const;

  // Runs `target` on the write connection (labelled with the caller's location) and returns
  // what it returns; the connection is released also when the target fails.
  template <typename Target>
  auto with_write_connection(Target target,
                             std::source_location where = std::source_location::current()) const {
    DbConnectionGuard guard = connection(where);
    return target(guard.db());
  }

  // ---- job queue ----
  Result<jobs::ClaimAttempt> atomic_claim_read_tags_job(
      const std::optional<std::vector<std::int64_t>>& folder_ids,
      std::optional<std::int64_t> worker_id) const;
  // The same claim for up to `max_jobs` jobs at once (lowest ids first).
  Result<jobs::BatchClaimAttempt> atomic_claim_read_tags_jobs(
      const std::optional<std::vector<std::int64_t>>& folder_ids,
      std::optional<std::int64_t> worker_id, std::size_t max_jobs) const;
  Result<jobs::ClaimAttempt> atomic_claim_read_tags_job_for_files(
      const std::vector<std::int64_t>& file_ids) const;
  Result<jobs::ClaimAttempt> atomic_claim_auxiliary_job() const;
  static Status complete_job_on_connection(sqlite::Database& db, const jobs::ClaimedJob& job);
  static Status skip_job_on_connection(sqlite::Database& db, const jobs::ClaimedJob& job,
                                       std::string_view reason);
  Status skip_job(const jobs::ClaimedJob& job, std::string_view reason) const;
  static Status fail_job_on_connection(sqlite::Database& db, const jobs::ClaimedJob& job,
                                       std::string_view reason);
  Status revert_claimed_job(const jobs::ClaimedJob& job) const;
  // `revert_claimed_job` for each job, all in one transaction: a drain that stops gives back
  // what its workers claimed and did not run with one commit instead of one a job.
  Status revert_claimed_jobs(const std::vector<jobs::ClaimedJob>& claimed) const;
  Result<std::int64_t> reclaim_running_jobs() const;
  static Status release_job_by_fence_on_connection(sqlite::Database& db,
                                                   const jobs::ClaimedJob& job);
  Status cancel_job_stale_generation(const jobs::ClaimedJob& job) const;
  Result<std::uint32_t> requeue_orphaned_read_tags_recovery(
      const std::vector<std::int64_t>& folder_ids) const;
  Result<std::uint32_t> requeue_read_tags_refused_commit_recovery(
      const std::vector<std::int64_t>& folder_ids) const;
  Result<std::int64_t> pending_auxiliary_scan_job_count() const;
  Result<std::int64_t> pending_job_count_for_folder_ids(
      const std::vector<std::int64_t>& folder_ids) const;

  // ---- job dispatch and failure classification ----
  void process_claimed_job(const jobs::ClaimedJob& job) const;
  Result<bool> process_one_pending_job_for_folder_ids(
      const std::vector<std::int64_t>& folder_ids) const;
  Result<bool> process_one_pending_job_for_file_ids(const std::vector<std::int64_t>& file_ids) const;
  Result<bool> process_one_pending_auxiliary_job() const;
  Status handle_job_failure(const jobs::ClaimedJob& job, std::string_view reason) const;
  Status fail_job(const jobs::ClaimedJob& job, std::string_view reason) const;
  void record_job_skip(const jobs::ClaimedJob& job, std::string_view code, std::string_view detail,
                       std::string_view category) const;
  static Result<bool> try_complete_artwork_job_if_linked(sqlite::Database& db,
                                                         const jobs::ClaimedJob& job);
  Status release_claimed_job_after_worker_abandon(const jobs::ClaimedJob& job,
                                                  std::string_view reason) const;
  static Status terminalize_worker_abandon_exhausted(sqlite::Database& db,
                                                     scanner::ScanSession& session,
                                                     const jobs::ClaimedJob& job,
                                                     std::string_view reason);

  // ---- content hashes ----
  // `job`, when given, fences the stored digest by its claim.
  Status hash_file_for_job(std::optional<std::int64_t> file_id,
                           const std::optional<std::string>& file_path,
                           const jobs::ClaimedJob* job = nullptr) const;
  struct HashedFile {
    std::string path;
    std::int64_t file_id = 0;
    std::string digest;
  };
  Result<HashedFile> hash_file_bytes_for_job_io(std::optional<std::int64_t> file_id,
                                                const std::optional<std::string>& file_path) const;
  static Status persist_hash_on_connection(sqlite::Database& db, std::int64_t file_id,
                                           std::string_view digest);

  // ---- folder scan runs, reconciliation and missing files ----
  // The entry point of the scan orchestration: one whole scan of one folder.
  Result<model::ScanRun> start_scan_for_orchestrator(std::int64_t folder_id,
                                                     bool force_full_walk) const;
  Result<model::ScanRun> start_scan_with_relink_mode(std::int64_t folder_id,
                                                     bool force_full_walk) const;
  // Marks the file and its tracks missing and records why; opens no transaction.
  static Status set_aside_missing_file_on_connection(sqlite::Database& db, std::int64_t file_id,
                                                     std::string_view path,
                                                     std::string_view origin);
  Status set_aside_missing_file(std::int64_t file_id, std::string_view path,
                                std::string_view origin) const;
  Result<std::uint32_t> retry_all_missing_files() const;
  Result<ScanReconciliationReport> compute_scan_reconciliation(
      const std::vector<std::int64_t>& folder_ids, std::int64_t expected, std::uint32_t skipped,
      std::int64_t failed) const;
  Result<std::size_t> record_reconciliation_gaps(
      const std::vector<std::pair<std::int64_t, std::string>>& gaps, std::string_view detail) const;
  Result<std::int64_t> count_files_with_error_status() const;
  Result<model::ScanRun> record_freshness_only_scan_run(std::int64_t folder_id,
                                                        std::int64_t present_files) const;

  // ==== artwork repairs and passes (forwarders to artwork::) ====
  Result<artwork::art_source::ArtSourceSplit> count_art_source_split() const;
  Result<artwork::repair::SplitRowRepair> repair_split_album_rows() const;
  Result<std::uint32_t> count_covers_pending_cloud() const;
  Result<std::vector<std::int64_t>> albums_missing_local_artwork(
      const std::optional<std::vector<std::int64_t>>& folder_ids) const;
  Result<artwork::sidecar_sweep::SidecarSweepReport> run_sidecar_folder_art_sweep() const;
  Result<artwork::repair::ArtworkPrecedenceRepair> repair_artwork_precedence_scoped(
      const std::optional<std::vector<std::int64_t>>& album_ids) const;
  Result<artwork::repair::MissingArtworkRepairReport> repair_missing_extracted_artwork() const;
  Result<artwork::local_pass::FastLocalArtPassReport> run_fast_local_art_pass_for_albums(
      const std::vector<std::int64_t>& album_ids) const;
  artwork::local_pass::FastLocalArtPassReport run_local_art_workers_for_albums(
      const std::vector<std::int64_t>& album_ids) const;
  Result<bool> album_has_local_artwork(std::int64_t album_id) const;
  Result<bool> extract_local_art_for_album(std::int64_t album_id) const;
  Result<bool> sidecar_sweep_needed() const;
  // ==== end artwork repairs and passes ====

  // ==== catalogue identity repairs (forwarders to scanner::dedupe, compilations, disc_splits) ====
  Result<scanner::dedupe::DedupeRepairReport> repair_duplicate_files() const;
  Result<scanner::dedupe::AlbumDedupeRepairReport> repair_duplicate_albums() const;
  Result<std::uint32_t> merge_split_compilations() const;
  Result<std::uint32_t> split_multi_disc_albums_scoped(const std::vector<std::int64_t>& album_ids) const;
  Result<std::int64_t> backfill_aiff_format_extensions() const;
  Result<std::uint32_t> repair_va_misfiled_albums_scoped(
      const std::vector<std::int64_t>& album_ids) const;
  Result<scanner::dedupe::StartupAlbumIdentityRepairPlan> plan_startup_album_identity_repair() const;
  // ==== end catalogue identity repairs ====

 private:
  std::shared_ptr<LibraryInner> inner_;
};

// "file:line" of a source location: the holder label of the write connection.
std::string source_label(const std::source_location& where);

}  // namespace corvane::local
