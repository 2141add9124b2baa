// The drain's single writer: batches of worker results committed in one transaction each, and
// the disposition of failed jobs inside that transaction.
#include <algorithm>
#include <exception>

#include "common/ascii.hpp"
#include "corvane-local/clock_text.hpp"
#include "corvane-local/io.hpp"
#include "common/tracing.hpp"
#include "corvane-local/jobs/claims.hpp"
#include "corvane-local/jobs/parallel_drain.hpp"
#include "corvane-local/jobs/reasons.hpp"
#include "corvane-local/scanner/session.hpp"
#include "corvane-local/jobs/handlers.hpp"

namespace corvane::local::jobs::parallel_drain {
namespace {

using Clock = std::chrono::steady_clock;
using scan_skips::ScanSkipCategory;
using tracing::Level;

constexpr std::string_view kDrainWriterDrainTarget = "corvane_local::parallel_drain";
constexpr std::string_view kDrainWriterWorkersTarget = "corvane_local::jobs::parallel_drain";
constexpr std::size_t kBatchLimit = 500;
constexpr auto kFlushInterval = std::chrono::milliseconds(250);
constexpr auto kGatherWindow = std::chrono::milliseconds(10);
constexpr auto kWriterWait = std::chrono::seconds(15);

enum class Outcome { Committed, Refused, Busy, Failed };

struct Attempt {
  Outcome outcome = Outcome::Failed;
  std::optional<Error> error;
  std::uint64_t mutex_wait_ms = 0;
  std::uint64_t commit_ms = 0;
};

std::uint64_t ms_since(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

bool generation_moved(const DrainShared& shared, const WriterRequest& request) {
  return request.claim_generation != shared.generation.current();
}

// Whether `job` is still held by its claim, as an open tag read of its folder with a file.
Result<bool> held_open_tag_read(sqlite::Database& db, const ClaimedJob& job) {
  if (!job.folder_id) return false;
  return db.query_one<bool>(
      "SELECT EXISTS(SELECT 1 FROM scan_jobs WHERE id = ?1 AND claim_token = ?2 AND status = 'running' "
      "AND job_type = 'read_tags' AND folder_id = ?3 AND file_id IS NOT NULL)",
      job.id, job.claim_token, *job.folder_id);
}

// Tags that are stored complete their job; the batch's jobs are completed up front by a few
// statements instead of one each, and the completion each result's storing makes then finds
// its job done already. The whole batch commits or none of it does, so the order does not
// show, but for what storing a result reads of the queue: the open jobs of its folder. So
// each folder's last result of the batch completes its job itself, as before: until then the
// folder's count of open jobs stays above zero just as it did, and from then on reads the same.
// Only the folders whose last job is still held that way have jobs completed ahead: storing one
// of those then knows its folder has open tag reads without asking.
// Returns the jobs completed ahead.
template <typename Requests>
Result<std::vector<const ClaimedJob*>> complete_ahead(sqlite::Database& db, const Requests& requests) {
  std::vector<const ClaimedJob*> ahead;
  if (requests.size() < 2) return ahead;
  ahead.reserve(requests.size());
  // From the back: a folder already seen has a later result in the batch. Its last job is
  // looked at once, when an earlier result of the folder comes up.
  struct Seen {
    std::optional<std::int64_t> folder_id;
    const ClaimedJob* last = nullptr;
    std::optional<bool> last_held;
  };
  std::vector<Seen> seen;
  for (std::size_t i = requests.size(); i-- > 0;) {
    const ClaimedJob& job = requests[i]->work.job;
    const auto folder = std::find_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.folder_id == job.folder_id; });
    if (folder == seen.end()) {
      seen.push_back(Seen{job.folder_id, &job, std::nullopt});
      continue;
    }
    if (requests[i]->work.kind != PersistWork::Kind::ReadTags) continue;
    if (!folder->last_held) {
      auto held = held_open_tag_read(db, *folder->last);
      if (!held) return std::move(held).error();
      folder->last_held = *held;
    }
    if (*folder->last_held) ahead.push_back(&job);
  }
  if (auto completed = complete_jobs_on_connection(db, ahead); !completed) return std::move(completed).error();
  return ahead;
}

// Applies `requests` in one transaction on the write connection. With `round`, the workers'
// open requests for jobs are claimed in the same transaction.
template <typename Requests>
Attempt attempt_commit(DrainShared& shared, const Requests& requests, SupplyRound* round = nullptr) {
  Attempt attempt;
  if (shared.refuse_commits->load()) {
    attempt.outcome = Outcome::Refused;
    return attempt;
  }
  const auto wait_started = Clock::now();
  auto db = shared.library.try_connection_for_at(kWriterWait);
  attempt.mutex_wait_ms = ms_since(wait_started);
  if (!db) {
    attempt.outcome = Outcome::Busy;
    return attempt;
  }
  const auto commit_started = Clock::now();
  auto transaction = sqlite::Transaction::begin(db->db(), sqlite::TransactionKind::Immediate);
  if (!transaction) {
    attempt.error = std::move(transaction).error();
    return attempt;
  }
  const auto handlers = shared.library.job_handlers();
  auto completed = complete_ahead(db->db(), requests);
  if (!completed) {
    (void)transaction->rollback();
    attempt.error = std::move(completed).error();
    return attempt;
  }
  {
    const CompletedAhead known_done(*completed);
    for (const WriterRequest* request : requests) {
      if (auto applied = apply_persist_work(shared.library, db->db(), *request, handlers.get()); !applied) {
        (void)transaction->rollback();
        attempt.error = std::move(applied).error();
        return attempt;
      }
    }
  }
  bool stale = shared.refuse_commits->load();
  for (const WriterRequest* request : requests) stale = stale || generation_moved(shared, *request);
  if (!stale && round != nullptr) *round = claim_for_requests(shared, db->db());
  if (stale) {
    (void)transaction->rollback();
    attempt.outcome = Outcome::Refused;
    return attempt;
  }
  if (auto committed = transaction->commit(); !committed) {
    attempt.error = std::move(committed).error();
    return attempt;
  }
  attempt.commit_ms = ms_since(commit_started);
  attempt.outcome = Outcome::Committed;
  return attempt;
}

void set_aside(sqlite::Database& db, scanner::ScanSession& session, const ClaimedJob& job,
               std::string_view error, std::string_view reason, ScanSkipCategory category,
               Status& result) {
  if (auto recorded = record_job_skip_on_connection(db, session, job, reason, error, category); !recorded) {
    result = std::move(recorded);
    return;
  }
  result = LocalLibrary::skip_job_on_connection(db, job, error);
}

}  // namespace

Status mark_file_error_on_connection(sqlite::Database& db, std::int64_t file_id,
                                     std::string_view message) {
  auto updated = db.execute(
      "UPDATE files SET status = 'error', error_message = ?2, updated_at = ?3 WHERE id = ?1",
      file_id, message, catalogue_now_text());
  if (!updated) return std::move(updated).error();
  return {};
}

Status record_job_skip_on_connection(sqlite::Database& db, scanner::ScanSession& session,
                                     const ClaimedJob& job, std::string_view reason,
                                     std::string_view detail, ScanSkipCategory category) {
  const auto run = job.folder_id ? scan_skips::active_scan_run_id(session, *job.folder_id) : std::nullopt;
  return scan_skips::insert_scan_skip_on_connection(db, run, job_label(job), reason, detail,
                                                    category);
}

Status apply_dispatch_failure(sqlite::Database& db, scanner::ScanSession& session, const ClaimedJob& job,
                              std::string_view error) {
  Status result;
  const bool timed_out = is_timed_out(error);
  const bool artwork = is_artwork_kind(job.job_type);
  const bool hash_conflict = is_artwork_hash_unique_conflict(error);
  if (artwork && hash_conflict) {
    auto linked = LocalLibrary::try_complete_artwork_job_if_linked(db, job);
    if (!linked) return std::move(linked).error();
    if (*linked) return {};
    set_aside(db, session, job, error, "artwork_dedup", ScanSkipCategory::TagError, result);
    return result;
  }
  if (should_terminalize_dispatch_failure(job, error)) {
    auto linked = LocalLibrary::try_complete_artwork_job_if_linked(db, job);
    if (!linked) return std::move(linked).error();
    if (*linked) return {};
    std::string_view reason = "tag_parse";
    const std::string lowered = ascii::lower(error);
    if (hash_conflict) {
      reason = "artwork_dedup";
    } else if (lowered.find("unique constraint failed") != std::string::npos) {
      reason = "constraint";
    } else if (job.job_type == "hash_file") {
      reason = "hash_error";
    }
    set_aside(db, session, job, error, reason,
              timed_out ? ScanSkipCategory::Timeout : ScanSkipCategory::TagError, result);
    return result;
  }
  if (artwork) {
    if (timed_out) {
      set_aside(db, session, job, error, "timeout", ScanSkipCategory::Timeout, result);
    } else if (is_soft_artwork_error(error)) {
      set_aside(db, session, job, error, "tag_parse", ScanSkipCategory::TagError, result);
    } else {
      result = LocalLibrary::fail_job_on_connection(db, job, error);
    }
    return result;
  }
  if (job.job_type == "hash_file" && timed_out) {
    set_aside(db, session, job, error, "timeout", ScanSkipCategory::Timeout, result);
    return result;
  }
  if (job.job_type == "read_tags" && is_deterministic_tag_parse_failure(error) &&
      job.attempt_count + 1 >= 3) {
    tracing::emit(Level::Warn, kDrainWriterWorkersTarget,
                  "tag_parse_parked — deterministic tag parse failure set aside: " +
                      std::string(error),
                  {{"job_id", job.id},
                   {"attempt_count", job.attempt_count + 1},
                   {"path", job.file_path.value_or("")}});
    set_aside(db, session, job, error, "tag_parse_parked", ScanSkipCategory::TagError, result);
    return result;
  }
  if (job.attempt_count + 1 < job.max_attempts) {
    return LocalLibrary::fail_job_on_connection(db, job, error);
  }
  if (job.job_type == "read_tags") {
    if (timed_out) {
      set_aside(db, session, job, error, "timeout", ScanSkipCategory::Timeout, result);
    } else {
      set_aside(db, session, job, error, "tag_parse_parked", ScanSkipCategory::TagError, result);
    }
    return result;
  }
  return LocalLibrary::fail_job_on_connection(db, job, error);
}

Status apply_persist_work(LocalLibrary& library, sqlite::Database& db, const WriterRequest& request,
                          JobHandlers* handlers) {
  const PersistWork& work = request.work;
  const ClaimedJob& job = work.job;
  switch (work.kind) {
    case PersistWork::Kind::ReadTags: {
      if (!job.folder_id) return drain_error("read_tags job missing folder_id");
      if (!handlers || !work.tags) return drain_error("read_tags (its job work is not installed)");
      return handlers->persist_read_tags_in_transaction(library, db, job, *job.folder_id, *work.tags);
    }
    case PersistWork::Kind::TagReadFailed:
      if (work.mark_file_error && work.error_file_id) {
        if (auto s = mark_file_error_on_connection(db, *work.error_file_id, work.text); !s) return s;
      }
      return apply_dispatch_failure(db, library.scan_session(), job, work.text);
    case PersistWork::Kind::ArtworkPrepared:
      if (!handlers || !work.artwork) {
        return drain_error(job.job_type + " (its job work is not installed)");
      }
      if (auto s = handlers->persist_artwork_on_connection(db, *work.artwork); !s) return s;
      return LocalLibrary::complete_job_on_connection(db, job);
    case PersistWork::Kind::ArtworkNothing:
      return LocalLibrary::complete_job_on_connection(db, job);
    case PersistWork::Kind::Hashed:
      if (auto s = LocalLibrary::persist_hash_on_connection(db, work.hashed_file_id, work.text); !s) {
        return s;
      }
      return LocalLibrary::complete_job_on_connection(db, job);
    case PersistWork::Kind::Skip:
      return LocalLibrary::skip_job_on_connection(db, job, work.text);
    case PersistWork::Kind::Failed:
      return apply_dispatch_failure(db, library.scan_session(), job, work.text);
  }
  return {};
}

void abandon_writer_request(DrainShared& shared, WriterRequest& request) {
  const ClaimedJob& job = request.work.job;
  Status released;
  if (auto db = shared.library.try_connection_for_at(kWriterWait); !db) {
    released = drain_error("scan write mutex busy — fence abandon skipped");
  } else {
    auto transaction = sqlite::Transaction::begin(db->db());
    if (!transaction) {
      released = std::move(transaction).error();
    } else if (auto s = LocalLibrary::release_job_by_fence_on_connection(db->db(), job); !s) {
      released = std::move(s);
    } else {
      released = transaction->commit();
      if (released) shared.library.scan_session().timings.fence_abandoned_jobs.fetch_add(1);
    }
  }
  if (!released) {
    tracing::emit(Level::Warn, kDrainWriterDrainTarget, "failed to terminalize fence-abandoned job",
                  {{"job_id", job.id}, {"error", released.error().message}});
  }
  request.ack.answer(drain_error("stale scan generation — persist refused"));
}

namespace {

// Whether the writer claims for open requests now: not once the drain stops, nor while the
// catalogue's maintenance goes first (the workers park meanwhile).
bool claims_wanted(const DrainShared& shared) {
  return shared.supply_requested.load() && !shared.stop_requested->load() && !io::catalog_reset_priority(shared.library.scan_session());
}

}  // namespace

SupplyRound claim_for_requests(DrainShared& shared, sqlite::Database& db) {
  SupplyRound round;
  if (!claims_wanted(shared)) return round;
  std::vector<std::pair<std::size_t, std::size_t>> wanted;
  {
    std::lock_guard lock(shared.supply_mutex);
    for (std::size_t i = 0; i < shared.supplies.size(); ++i) {
      if (shared.supplies[i].wanted > 0) wanted.emplace_back(i, shared.supplies[i].wanted);
    }
  }
  if (wanted.empty()) return round;
  const std::vector<std::int64_t> folders = snapshot_parallel_drain_folder_ids(shared.folders);
  for (const auto& [index, count] : wanted) {
    std::vector<ClaimedJob> claimed;
    if (!folders.empty()) {
      auto rows = claim_read_tags_jobs_on_connection(db, folders, static_cast<std::int64_t>(index + 1), count);
      if (!rows) {
        shared.errors.fetch_add(1);
        tracing::emit(Level::Error, kDrainWriterWorkersTarget, "parallel scan claim failed",
                      {{"worker_id", index}, {"error", rows.error().message}});
      } else {
        claimed = std::move(*rows);
      }
    }
    round.claimed.emplace_back(index, std::move(claimed));
  }
  return round;
}

void deliver_supply(DrainShared& shared, SupplyRound round) {
  if (round.claimed.empty()) return;
  // Logged before they are handed out, so that the jobs can be moved to their workers.
  for (const auto& [index, jobs] : round.claimed) log_read_tags_claims(jobs);
  {
    std::lock_guard lock(shared.supply_mutex);
    for (auto& [index, jobs] : round.claimed) {
      DrainShared::WorkerSupply& supply = shared.supplies[index];
      supply.found_none = jobs.empty();
      for (ClaimedJob& job : jobs) supply.claimed.push_back(std::move(job));
      supply.wanted = 0;
    }
    bool open = false;
    for (const DrainShared::WorkerSupply& supply : shared.supplies) open = open || supply.wanted > 0;
    shared.supply_requested.store(open);
  }
  shared.supplied.notify_all();
}

namespace {

// Claims for the open requests in a transaction of their own: nothing is waiting to be
// committed, or what was could not be.
void claim_alone(DrainShared& shared) {
  SupplyRound round;
  Status done;
  bool busy = false;
  if (auto db = shared.library.try_connection_for_at(kWriterWait); !db) {
    busy = true;
  } else if (auto transaction = sqlite::Transaction::begin(db->db(), sqlite::TransactionKind::Immediate);
             !transaction) {
    done = std::move(transaction).error();
  } else {
    round = claim_for_requests(shared, db->db());
    done = transaction->commit();
  }
  if (!busy && done) {
    deliver_supply(shared, std::move(round));
    return;
  }
  if (!done) {
    shared.errors.fetch_add(1);
    tracing::emit(Level::Error, kDrainWriterWorkersTarget, "parallel scan claim failed", {{"error", done.error().message}});
  }
  // The requests are answered with nothing, so that their workers wait a while before asking
  // again instead of the writer retrying at once.
  SupplyRound nothing;
  {
    std::lock_guard lock(shared.supply_mutex);
    for (std::size_t i = 0; i < shared.supplies.size(); ++i) {
      if (shared.supplies[i].wanted > 0) nothing.claimed.emplace_back(i, std::vector<ClaimedJob>{});
    }
  }
  deliver_supply(shared, std::move(nothing));
}

}  // namespace

void revert_untaken_supply(DrainShared& shared) {
  std::vector<ClaimedJob> untaken;
  {
    std::lock_guard lock(shared.supply_mutex);
    for (DrainShared::WorkerSupply& supply : shared.supplies) {
      for (ClaimedJob& job : supply.claimed) untaken.push_back(std::move(job));
      supply.claimed.clear();
      supply.wanted = 0;
    }
    shared.supply_requested.store(false);
  }
  if (!shared.library.revert_claimed_jobs(untaken)) {
    for (const ClaimedJob& job : untaken) (void)shared.library.revert_claimed_job(job);
  }
}

void flush_writer_batch(DrainShared& shared, std::vector<WriterRequest>& batch) {
  if (batch.empty()) return;
  std::vector<WriterRequest> requests;
  requests.swap(batch);
  // The batch's storage goes back to the caller once its requests are settled, so that the next
  // batch fills it instead of growing a new one from nothing.
  struct GiveBack {
    std::vector<WriterRequest>& from;
    std::vector<WriterRequest>& to;
    ~GiveBack() {
      from.clear();
      if (to.empty()) to.swap(from);
    }
  } give_back{requests, batch};
  if (shared.heartbeat) shared.heartbeat();
  if (shared.refuse_commits->load()) {
    tracing::emit(Level::Info, kDrainWriterDrainTarget, "writer batch flush",
                  {{"batch_len", requests.size()},
                   {"first_job_id", requests.front().work.job.id},
                   {"last_job_id", requests.back().work.job.id},
                   {"mutex_wait_ms", 0},
                   {"commit_ms", 0},
                   {"refuse_commits", true}});
    for (auto& request : requests) abandon_writer_request(shared, request);
    return;
  }
  std::vector<WriterRequest*> current;
  current.reserve(requests.size());
  for (auto& request : requests) {
    if (generation_moved(shared, request)) {
      abandon_writer_request(shared, request);
    } else {
      current.push_back(&request);
    }
  }
  if (current.empty()) return;
  if (shared.heartbeat) shared.heartbeat();

  SupplyRound round;
  Attempt attempt = attempt_commit(shared, current, &round);
  const bool committed = attempt.outcome == Outcome::Committed;
  // Claims made in a transaction that was rolled back never happened: their requests stay open.
  if (committed) deliver_supply(shared, std::move(round));
  if (committed) shared.library.scan_session().timings.mutex_wait_ns.fetch_add(attempt.mutex_wait_ms * 1'000'000);
  tracing::emit(Level::Info, kDrainWriterDrainTarget, "writer batch flush",
                {{"batch_len", current.size()},
                 {"first_job_id", current.front()->work.job.id},
                 {"last_job_id", current.back()->work.job.id},
                 {"mutex_wait_ms", committed ? attempt.mutex_wait_ms : 0},
                 {"commit_ms", committed ? attempt.commit_ms : 0},
                 {"refuse_commits", shared.refuse_commits->load()}});
  switch (attempt.outcome) {
    case Outcome::Committed:
      if (shared.heartbeat) shared.heartbeat();
      for (WriterRequest* request : current) request->ack.answer(Status());
      return;
    case Outcome::Refused:
      for (WriterRequest* request : current) abandon_writer_request(shared, *request);
      return;
    case Outcome::Busy:
      tracing::emit(Level::Warn, kDrainWriterDrainTarget,
                    "writer batch flush: write mutex busy — failing batch acks without persisting",
                    {{"batch_len", current.size()},
                     {"first_job_id", current.front()->work.job.id},
                     {"last_job_id", current.back()->work.job.id},
                     {"wait_secs", 15}});
      for (WriterRequest* request : current) {
        request->ack.answer(drain_error("scan write mutex busy — batch not persisted"));
      }
      return;
    case Outcome::Failed:
      break;
  }
  tracing::emit(Level::Warn, kDrainWriterDrainTarget,
                "writer batch commit failed — falling back to per-item commits",
                {{"error", attempt.error ? attempt.error->message : std::string()},
                 {"count", current.size()}});
  for (WriterRequest* request : current) {
    if (shared.refuse_commits->load() || generation_moved(shared, *request)) {
      abandon_writer_request(shared, *request);
      continue;
    }
    try {
      Attempt single = attempt_commit(shared, std::vector<WriterRequest*>{request});
      switch (single.outcome) {
        case Outcome::Committed:
          request->ack.answer(Status());
          break;
        case Outcome::Refused:
          abandon_writer_request(shared, *request);
          break;
        case Outcome::Busy:
          request->ack.answer(drain_error("scan write mutex busy — item not persisted"));
          break;
        case Outcome::Failed:
          request->ack.answer(single.error ? *single.error : drain_error("writer item commit failed"));
          break;
      }
    } catch (...) {
      request->ack.answer(drain_error("writer item commit panicked"));
    }
  }
}

void writer_loop(std::shared_ptr<DrainShared> shared) {
  std::vector<WriterRequest> batch;
  batch.reserve(kBatchLimit);
  // When the oldest result of the batch arrived.
  auto batch_started = Clock::now();
  // Once every result sent and not yet answered is in the batch, waiting out the interval
  // cannot grow it: it only idles the workers waiting for their answers. Workers rarely wait
  // (they read on while a few hundred answers are outstanding), so the batch still gathers
  // what arrives within a short window: a commit for every result or two would cost far more
  // than the reads it answers.
  const auto everyone_waiting = [&] {
    return !batch.empty() && batch.size() >= shared->writer_unanswered.load();
  };
  const auto due_at = [&] { return batch_started + (everyone_waiting() ? kGatherWindow : kFlushInterval); };
  const auto flush = [&] {
    const std::size_t answered = batch.size();
    flush_writer_batch(*shared, batch);
    shared->writer_unanswered.fetch_sub(answered);
    shared->note_progress();
  };
  // A worker asking for jobs is served at the writer's next turn, together with whatever
  // results are waiting: one transaction answers both.
  const auto requested = [&] { return claims_wanted(*shared); };
  while (true) {
    while (batch.size() >= kBatchLimit || (!batch.empty() && (requested() || Clock::now() >= due_at()))) flush();
    if (requested()) claim_alone(*shared);
    const auto deadline = batch.empty() ? std::optional<Clock::time_point>() : std::optional<Clock::time_point>(due_at());
    const bool was_empty = batch.empty();
    // Everything queued is taken at once, up to the batch's limit. A batch being gathered is
    // woken only when the queue could fill it, or by a worker about to wait for its answer (see
    // collect_acks), not by every result.
    const std::size_t room = kBatchLimit - batch.size();
    const auto waited = shared->writer_queue->receive_some(deadline, room, was_empty ? 1 : room, batch);
    if (waited == BoundedQueue<WriterRequest>::Wait::Item) {
      if (was_empty) batch_started = Clock::now();
    } else if (waited == BoundedQueue<WriterRequest>::Wait::Closed) {
      break;
    }
  }
  flush();
  shared->writer_queue->close_receiver();
  revert_untaken_supply(*shared);
}

}  // namespace corvane::local::jobs::parallel_drain
