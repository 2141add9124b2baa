#include "corvane-local/scanner/walk_batch.hpp"

#include <algorithm>
#include <limits>
#include <thread>

#include "common/ascii.hpp"
#include "corvane-local/clock_text.hpp"
#include "common/tracing.hpp"
#include "corvane-local/db/wal_checkpointer.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/scanner/session.hpp"
#include "corvane-local/paths.hpp"

namespace corvane::local::scanner {

bool is_sqlite_busy_message(std::string_view text) {
  const std::string lowered = ascii::lower(text);
  return lowered.find("database is locked") != std::string::npos ||
         lowered.find("sqlite busy") != std::string::npos;
}

}  // namespace corvane::local::scanner

namespace corvane::local::scanner::walk_batch {
namespace {

constexpr std::string_view kTarget = "corvane_local::scanner::walk_batch";

template <typename T>
T saturating_increment(T value) {
  return value == std::numeric_limits<T>::max() ? value : static_cast<T>(value + 1);
}

}  // namespace


std::size_t WalkBatchRuntime::effective_limit() const {
  return std::max(batch_limit, kMinBatchLimit);
}

void WalkBatchRuntime::record_busy_split() {
  consecutive_busy_splits = saturating_increment(consecutive_busy_splits);
  batches_committed = saturating_increment(batches_committed);
  if (consecutive_busy_splits < 2) return;
  const std::size_t adapted = std::max(batch_limit / 2, kMinBatchLimit);
  if (adapted < batch_limit) {
    tracing::emit(tracing::Level::Warn, kTarget, "[scan] walk batch size adapted after WAL pressure",
                  {{"consecutive_busy_splits", consecutive_busy_splits},
                   {"previous", batch_limit},
                   {"adapted", adapted},
                   {"floor", kMinBatchLimit}});
    batch_limit = adapted;
  }
  consecutive_busy_splits = 0;
}

void WalkBatchRuntime::record_whole_commit() {
  consecutive_busy_splits = 0;
  batches_committed = saturating_increment(batches_committed);
}

BusyBudget BusyBudget::starting_now() {
  return BusyBudget{std::chrono::steady_clock::now() + kBusyBudget, 0};
}

FileAttemptResult apply_scan_file_with_busy_budget(const FileAttempt& attempt, BusyBudget& budget,
                                                   const Sleeper& sleep) {
  for (std::uint32_t number = 1;; ++number) {
    auto result = attempt();
    if (auto* outcome = std::get_if<ScanFileOutcome>(&result)) return *outcome;
    FileError error = std::get<FileError>(std::move(result));
    if (!is_sqlite_busy_message(error.text)) return error;
    const auto now = std::chrono::steady_clock::now();
    const auto left_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(budget.deadline - now).count();
    if (now >= budget.deadline || left_ms <= 0) return SplitRequested{};
    const std::uint64_t backoff = 50ULL << std::min<std::uint32_t>(number - 1, 6);
    const std::uint64_t sleep_ms =
        std::min<std::uint64_t>({backoff, static_cast<std::uint64_t>(left_ms), 2000});
    tracing::emit(tracing::Level::Info, kTarget, "[scan] write retry within batch busy budget",
                  {{"attempt", number},
                   {"sleep_ms", sleep_ms},
                   {"busy_budget_consumed_ms", budget.consumed_ms}});
    if (sleep) {
      sleep(std::chrono::milliseconds(sleep_ms));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
    }
    budget.consumed_ms = budget.consumed_ms > std::numeric_limits<std::uint64_t>::max() - sleep_ms
                             ? std::numeric_limits<std::uint64_t>::max()
                             : budget.consumed_ms + sleep_ms;
  }
}

Result<RequeueCounts> requeue_busy_split_remainder(sqlite::Database& db, std::int64_t folder_id,
                                                   std::vector<FilePrep> remainder,
                                                   std::deque<FilePrep>& queue) {
  const std::string now = catalogue_now_text();
  RequeueCounts counts;
  for (const FilePrep& prep : remainder) {
    const std::string key = paths::canonical_path_key(prep.absolute_path);
    auto file_id = db.query_optional<std::int64_t>(
        "SELECT id FROM files WHERE path_key = ?1 OR absolute_path = ?2 "
        "ORDER BY CASE WHEN path_key = ?1 THEN 0 ELSE 1 END, id LIMIT 1",
        key, prep.absolute_path);
    if (!file_id) return std::move(file_id).error();
    if (!file_id->has_value()) continue;
    auto inserted = db.execute(
        "INSERT OR IGNORE INTO scan_jobs(folder_id, file_id, file_path, job_type, status, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, 'read_tags', 'pending', ?4, ?4)",
        folder_id, **file_id, prep.absolute_path, now);
    if (!inserted) return std::move(inserted).error();
    if (*inserted > 0) ++counts.scan_jobs_requeued;
  }
  counts.files_requeued = remainder.size();
  queue.insert(queue.begin(), std::make_move_iterator(remainder.begin()),
               std::make_move_iterator(remainder.end()));
  return counts;
}

void log_walk_batch_commit(std::string_view label, std::uint64_t held_ms,
                           std::size_t files_applied, std::uint64_t busy_budget_consumed_ms,
                           bool split, std::size_t files_requeued, std::size_t scan_jobs_requeued,
                           const WalkBatchRuntime& runtime) {
  tracing::emit(tracing::Level::Info, kTarget, "[scan] walk batch commit",
                {{"batch", label},
                 {"held_ms", held_ms},
                 {"files_applied", files_applied},
                 {"busy_budget_consumed_ms", busy_budget_consumed_ms},
                 {"split", split},
                 {"files_requeued", files_requeued},
                 {"scan_jobs_requeued", scan_jobs_requeued},
                 {"adapted_batch_limit", runtime.effective_limit()}});
  if (split) {
    tracing::emit(tracing::Level::Warn, kTarget,
                  "[scan] walk batch split at busy budget — remainder requeued",
                  {{"batch", label},
                   {"files_applied", files_applied},
                   {"files_requeued", files_requeued},
                   {"scan_jobs_requeued", scan_jobs_requeued},
                   {"busy_budget_consumed_ms", busy_budget_consumed_ms}});
  }
}

namespace {

// Counts the batch and answers whether the throttle lets a checkpoint run now; when it does, the
// state is set as after that checkpoint.
bool passive_checkpoint_due(WalCheckpointState& s) {
  s.batches_since = saturating_increment(s.batches_since);
  const auto now = std::chrono::steady_clock::now();
  if (s.last_checkpoint) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(now - *s.last_checkpoint).count();
    if (elapsed <= 29 && s.batches_since <= 4) return false;
  }
  s.last_checkpoint = now;
  s.batches_since = 0;
  return true;
}

void report_passive_checkpoint(const Status& ran, std::uint32_t batches_committed) {
  if (!ran) {
    tracing::emit(tracing::Level::Warn, kTarget, "[scan] wal_checkpoint(PASSIVE) failed after walk batch",
                  {{"error", ran.error().message}});
  } else {
    tracing::emit(tracing::Level::Debug, "corvane_local::scan",
                  "[scan] wal_checkpoint(PASSIVE) after walk batch (throttled)",
                  {{"batches_committed", batches_committed}});
  }
}

}  // namespace

void maybe_passive_wal_checkpoint(sqlite::Database& db, PoisonMutex<WalCheckpointState>& throttle,
                                  const WalkBatchRuntime& runtime) {
  auto state = throttle.lock_checked();
  if (!state || !passive_checkpoint_due(**state)) return;
  report_passive_checkpoint(db.exec("PRAGMA wal_checkpoint(PASSIVE);"), runtime.batches_committed);
}

void maybe_passive_wal_checkpoint(const LocalLibrary& library, const WalkBatchRuntime& runtime) {
  db::WalCheckpointer* checkpointer = library.wal_checkpointer();
  if (checkpointer == nullptr) {
    DbConnectionGuard db = library.connection();
    maybe_passive_wal_checkpoint(*db, library.inner()->wal_checkpoint_throttle, runtime);
    return;
  }
  auto state = library.inner()->wal_checkpoint_throttle.lock_checked();
  if (!state || !passive_checkpoint_due(**state)) return;
  checkpointer->request([batches = runtime.batches_committed](const Status& ran) {
    report_passive_checkpoint(ran, batches);
  });
}

void maybe_emit_slow_write_guard_event(ScanSession& session, std::uint64_t held_ms, std::string_view label) {
  if (held_ms < kSlowWriteGuardMs) return;
  const std::uint32_t ordinal = session.slow_guard_events.fetch_add(1) + 1;
  const std::string message = "[scan] write guard held longer than 60s — fleet gauge (event=" +
                              std::to_string(ordinal) + ")";
  tracing::emit(tracing::Level::Error, "corvane_local::scan", message,
                {{"held_ms", held_ms},
                 {"batch", label},
                 {"ordinal", ordinal},
                 {"threshold_ms", kSlowWriteGuardMs},
                 {"event", "scan_write_guard_slow"}});
}

AutomaticCheckpointPaused::AutomaticCheckpointPaused(sqlite::Database& db) : db_(db) {
  auto pages = db_.query_one<std::int64_t>("PRAGMA wal_autocheckpoint");
  if (!pages || *pages <= 0) return;
  if (db_.exec("PRAGMA wal_autocheckpoint = 0")) restore_ = *pages;
}

AutomaticCheckpointPaused::~AutomaticCheckpointPaused() {
  if (restore_ > 0) (void)db_.exec("PRAGMA wal_autocheckpoint = " + std::to_string(restore_));
}

}  // namespace corvane::local::scanner::walk_batch
