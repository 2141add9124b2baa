#include "corvane-local/scanner/walk_ingest.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <system_error>
#include <iterator>

#include "common/tracing.hpp"
#include "corvane-local/interactive.hpp"
#include "corvane-local/io.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/paths.hpp"
#include "corvane-local/scanner/batch_commit.hpp"
#include "corvane-local/scanner/session.hpp"
#include "corvane-local/scanner/tags/first_fill.hpp"
#include "corvane-local/scanner/tags/materialize.hpp"
#include "corvane-local/scanner/tags/read.hpp"
#include "corvane-local/scanner/tags/read_tags_job.hpp"
#include "corvane-local/scanner/tags/staged.hpp"
#include "corvane-local/scanner/timing.hpp"
#include "corvane-local/scanner/walk_art_workers.hpp"
#include "corvane-local/scanner/walk_tag_reads.hpp"

namespace corvane::local::scanner {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kWalkIngestTarget = "corvane_local::scanner";

std::uint64_t whole_ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The read's outcome as a file to write: its tags in the staged form materialisation reads them
// in (or, for a file to stage, that form's text), or none when the read failed (or its tags
// cannot take that form).
void take_read(WalkedFile& file, const jobs::TagDecodeResult& result, bool to_stage) {
  const auto* decoded = std::get_if<std::shared_ptr<const jobs::DecodedTags>>(&result);
  if (decoded == nullptr) return;
  const auto* ours = dynamic_cast<const tags::DecodedTrackTags*>(decoded->get());
  if (ours == nullptr || !ours->staged_json()) return;
  if (to_stage) {
    file.staged_json = *ours->staged_json();
  } else {
    auto staged = tags::decode_staged_tags(*ours->staged_json());
    if (!staged) return;
    file.tags = tags::FileTags{0, std::move(*staged), std::nullopt};
  }
  file.prepared_path = ours->prepared_path();
  file.parked = ours->tags().is_dsd && !ours->tags().duration_ms;
}

// Each read file made ready to write, a part of the batch on each of a few threads. The folder
// album consensus sees every file of a batch's directories: all are in the batch, and each left
// its snapshot when it was read (a folder without rows has no tracks to stand in for a sibling
// whose read failed), so no sibling is still to come.
void ready_files_for_write(const LocalLibrary& library, std::vector<WalkedFile>& files) {
  tags::FolderGate& gate = library.inner()->folder_gate;
  const auto ready = [&gate, &files](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (!files[i].tags) continue;
      try {
        tags::ready_file_for_write(gate, *files[i].tags, files[i].prep.absolute_path, [](const auto&) { return false; });
      } catch (...) {
        // Left to the drain, as a file whose read failed.
        files[i].tags.reset();
        files[i].prepared_path.clear();
      }
    }
  };
  constexpr std::size_t kParts = 4;
  constexpr std::size_t kFilesPerPart = 64;
  const std::size_t parts = std::clamp<std::size_t>(files.size() / kFilesPerPart, 1, kParts);
  const std::size_t per_part = (files.size() + parts - 1) / parts;
  std::vector<std::future<void>> others;
  for (std::size_t part = 1; part < parts; ++part) {
    const std::size_t from = std::min(files.size(), part * per_part), to = std::min(files.size(), from + per_part);
    try {
      others.push_back(std::async(std::launch::async, ready, from, to));
    } catch (const std::system_error&) {
      ready(from, to);
    }
  }
  ready(0, std::min(files.size(), per_part));
  for (auto& other : others) other.get();
}

}  // namespace

std::unique_ptr<WalkIngest> WalkIngest::for_walk(const LocalLibrary& library, std::int64_t folder_id,
                                                 std::int64_t scan_run_id, const std::string& root,
                                                 bool folder_had_rows) {
  if (folder_had_rows || library.is_read_only()) return nullptr;
  const auto handlers = library.job_handlers();
  if (!handlers || !handlers->reads_walked_files()) return nullptr;
  const auto readers = static_cast<unsigned>(
      std::max<std::size_t>(library.config().resolved_scan_parallel_workers_for_paths({root}), 1));
  return std::make_unique<WalkIngest>(library, folder_id, scan_run_id, readers);
}

WalkIngest::WalkIngest(const LocalLibrary& library, std::int64_t folder_id, std::int64_t scan_run_id,
                       unsigned readers)
    : library_(library),
      folder_id_(folder_id),
      scan_run_id_(scan_run_id),
      reads_(std::make_unique<WalkTagReads>(library, library.job_handlers(), readers, tags::kTagDecodeTimeout)),
      browse_indexes_(std::make_unique<tags::BrowseIndexesLeftOut>(library, 0)),
      max_held_(library.config().first_walk_held_files) {
  if (browse_indexes_->first_fill()) {
    auto reader = library.read_connection();
    if (auto bare = tags::catalogue_bare_for_fold(*reader, 0); bare && *bare) survey_ = std::make_unique<tags::FoldSurvey>();
  }
  writes_as_read_ = survey_ == nullptr;
}

WalkIngest::~WalkIngest() = default;

void WalkIngest::start_reading(FilePrep& prep) {
  library_.inner()->folder_gate.register_walked_audio_file(prep.resolved_path);
  prep.pending_tags = reads_->queue(prep.absolute_path);
}

std::vector<WalkedFile> WalkIngest::settle(PendingBatch& batch) {
  std::vector<WalkedFile> files;
  files.reserve(batch.size());
  for (FilePrep& prep : batch) {
    settle_walk_artwork(prep);
    WalkedFile file;
    if (prep.pending_tags) {
      const jobs::TagDecodeResult result = settle_tag_read(*prep.pending_tags);
      take_read(file, result, staging_);
      prep.pending_tags.reset();
    }
    file.prep = std::move(prep);
    files.push_back(std::move(file));
  }
  batch.clear();
  return files;
}

void WalkIngest::stop_holding() { survey_.reset(); }

void WalkIngest::prepare(PendingBatch& batch) {
  Prepared prepared{settle(batch), false};
  if (writes_as_read_) {
    ready_files_for_write(library_, prepared.files);
    prepared.readied = true;
  }
  std::lock_guard lock(prepared_mutex_);
  prepared_.push_back(std::move(prepared));
}

WalkIngest::Prepared WalkIngest::take_prepared() {
  std::lock_guard lock(prepared_mutex_);
  if (prepared_.empty()) return {};
  Prepared front = std::move(prepared_.front());
  prepared_.pop_front();
  return front;
}

Status WalkIngest::commit(PendingBatch& batch, SeenKeys& seen_keys, WalkCounters& counters,
                          walk_batch::WalkBatchRuntime& runtime, std::string_view label) {
  // Without a preparing stage before it, the commit readies its batch itself.
  if (!batch.empty()) prepare(batch);
  Prepared prepared = take_prepared();
  std::vector<WalkedFile>& files = prepared.files;
  if (scan_cancel_requested(library_.scan_session())) return {};
  if (staging_) return stage(files, seen_keys, counters, runtime, label);
  if (survey_) {
    for (const WalkedFile& file : files) {
      // The sweep the fill stands in for would find the walk's cover in the catalogue.
      const bool allows = !file.prep.artwork && (!file.tags || survey_->note(file.tags->tags, file.prep.absolute_path));
      if (!allows) {
        stop_holding();
        break;
      }
    }
    if (survey_ && held_.size() + files.size() > max_held_) {
      // Nothing is written yet: from here on the walk's road is the drain's, without its reads.
      stop_holding();
      staging_ = true;
      const Status staged = take_held([&](std::vector<WalkedFile>& chunk, bool) {
        return stage(chunk, seen_keys, counters, runtime, label);
      });
      if (!staged) return staged;
      return stage(files, seen_keys, counters, runtime, label);
    }
    if (survey_) {
      held_.insert(held_.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
      return {};
    }
    if (auto written = write_held(seen_keys, counters, runtime, label, false); !written) return written;
  }
  writes_as_read_ = true;
  return write(files, seen_keys, counters, runtime, label, false, nullptr, prepared.readied);
}

Status WalkIngest::finish(SeenKeys& seen_keys, WalkCounters& counters, walk_batch::WalkBatchRuntime& runtime) {
  if (!held_.empty() && !scan_cancel_requested(library_.scan_session())) {
    bool folding = survey_ != nullptr;
    if (folding) {
      auto reader = library_.read_connection();
      auto bare = tags::catalogue_bare_for_fold(*reader, 0);
      if (!bare) return std::move(bare).error();
      folding = *bare;
    }
    if (auto written = write_held(seen_keys, counters, runtime, "scan walk final batch", folding); !written) return written;
  }
  held_.clear();
  stop_holding();
  if (written_with_tags_ > 0) library_.inner()->folder_gate.note_walk_read_its_files(folder_id_);
  if (auto restored = browse_indexes_->restore(); !restored) return restored;
  return {};
}

Status WalkIngest::write_held(SeenKeys& seen_keys, WalkCounters& counters, walk_batch::WalkBatchRuntime& runtime,
                              std::string_view label, bool folding) {
  std::optional<tags::CompilationFold> fold;
  if (folding && survey_) fold = survey_->fold(tags::CompilationFold{});
  return take_held([&](std::vector<WalkedFile>& chunk, bool last) {
    return write(chunk, seen_keys, counters, runtime, label, last, fold ? &*fold : nullptr);
  });
}

template <typename Each>
Status WalkIngest::take_held(const Each& each) {
  const auto rows = static_cast<std::size_t>(std::max<std::int64_t>(browse_indexes_->batch_rows(), 1));
  std::vector<WalkedFile> held = std::move(held_);
  held_.clear();
  for (std::size_t start = 0; start < held.size(); start += rows) {
    const std::size_t end = std::min(held.size(), start + rows);
    std::vector<WalkedFile> chunk(std::make_move_iterator(held.begin() + static_cast<std::ptrdiff_t>(start)),
                                  std::make_move_iterator(held.begin() + static_cast<std::ptrdiff_t>(end)));
    if (auto taken = each(chunk, end == held.size()); !taken) return taken;
  }
  return {};
}

Status WalkIngest::write(std::vector<WalkedFile>& files, SeenKeys& seen_keys, WalkCounters& counters,
                         walk_batch::WalkBatchRuntime& runtime, std::string_view label, bool last,
                         tags::CompilationFold* fold, bool readied) {
  if (files.empty()) return {};
  if (!readied) ready_files_for_write(library_, files);
  ScanSession& session = library_.scan_session();
  return commit_rows(files, seen_keys, counters, runtime, label, fold, true, [&](sqlite::Database& db) {
    return write_walked_files(db, session, folder_id_, files, fold, last);
  });
}

Status WalkIngest::stage(std::vector<WalkedFile>& files, SeenKeys& seen_keys, WalkCounters& counters,
                         walk_batch::WalkBatchRuntime& runtime, std::string_view label) {
  if (files.empty()) return {};
  // The tags as read, in their staged form: the sweep readies them with their directories. Files
  // read before the fill began to stage hold them decoded.
  for (WalkedFile& file : files) {
    if (!file.tags) continue;
    auto encoded = tags::encode_staged_tags(file.tags->tags);
    file.tags.reset();
    if (encoded) {
      file.staged_json = std::move(*encoded);
    } else {
      file.prepared_path.clear();
    }
  }
  return commit_rows(files, seen_keys, counters, runtime, label, nullptr, false,
                     [&](sqlite::Database& db) { return stage_walked_files(db, folder_id_, files); });
}

template <typename Rows>
Status WalkIngest::commit_rows(std::vector<WalkedFile>& files, SeenKeys& seen_keys, WalkCounters& counters,
                               walk_batch::WalkBatchRuntime& runtime, std::string_view label,
                               tags::CompilationFold* fold, bool tracks_written, const Rows& rows) {
  ScanSession& session = library_.scan_session();
  for (;;) {
    io::wait_while_catalog_reset_parked(session, "commit_walk_file_batch");
    if (scan_cancel_requested(session)) return {};
    std::optional<WriteDbGuard> guard = library_.try_connection_for_at(kBatchWriteWait);
    if (!guard) {
      tracing::emit(tracing::Level::Warn, kWalkIngestTarget, "walk: write mutex busy — yielding before batch retry",
                    {{"pending", files.size()}, {"batch", label}, {"wait_secs", 15}});
      interactive::yield_for_interactive(session.interactive);
      continue;
    }
    sqlite::Database& db = guard->db();
    const auto started = Clock::now();
    auto transaction = sqlite::Transaction::begin(db, sqlite::TransactionKind::Immediate);
    if (!transaction) {
      if (!sqlite::is_busy(transaction.error())) return std::move(transaction).error();
      tracing::emit(tracing::Level::Warn, kWalkIngestTarget, "walk: catalogue write lock busy — yielding before batch retry",
                    {{"pending", files.size()}, {"batch", label}});
      guard.reset();
      interactive::yield_for_interactive(session.interactive);
      continue;
    }
    tags::FoldOfBatch mark(fold);
    auto ids = rows(db);
    if (!ids) {
      (void)transaction->rollback();
      guard.reset();
      tracing::emit(tracing::Level::Warn, kWalkIngestTarget, "walk: batch read beside the walk not written — queued for tag reads",
                    {{"folder_id", folder_id_}, {"batch", label}, {"files", files.size()}, {"error", ids.error().message}});
      return commit_without_tags(files, seen_keys, counters, runtime, label);
    }
    Status committed;
    {
      const walk_batch::AutomaticCheckpointPaused paused(db);
      committed = commit_scan_batch(std::move(*transaction), label);
    }
    if (!committed) return committed;
    mark.keep();
    const std::uint64_t held_ms = whole_ms_since(started);
    runtime.record_whole_commit();
    walk_batch::log_walk_batch_commit(label, held_ms, files.size(), 0, false, 0, 0, runtime);
    walk_batch::maybe_emit_slow_write_guard_event(session, held_ms, label);
    io::note_finalize_batch_committed(session, static_cast<std::uint32_t>(files.size()), held_ms);
    timing::note_profile_origin(session);
    session.timings.db_write_ns.fetch_add(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count()));
    guard.reset();
    for (std::size_t i = 0; i < files.size(); ++i) {
      const FilePrep& prep = files[i].prep;
      ++counters.files_added;
      (void)seen_keys.insert(paths::canonical_path_key(prep.absolute_path));
      const bool with_tags = !files[i].prepared_path.empty();
      // A file written as a track shows in its album now: only one whose album comes with a
      // later materialisation waits to have its lag reported.
      if (!(tracks_written && with_tags)) {
        library_.inner()->freshness_lag.note_file_discovered((*ids)[i], prep.absolute_path);
      }
      if (with_tags) ++written_with_tags_;
    }
    walk_batch::maybe_passive_wal_checkpoint(library_, runtime);
    interactive::yield_for_interactive(session.interactive);
    return {};
  }
}

Status WalkIngest::commit_without_tags(std::vector<WalkedFile>& files, SeenKeys& seen_keys, WalkCounters& counters,
                                       walk_batch::WalkBatchRuntime& runtime, std::string_view label) {
  PendingBatch pending;
  for (WalkedFile& file : files) pending.push_back(std::move(file.prep));
  files.clear();
  while (!pending.empty() && !scan_cancel_requested(library_.scan_session())) {
    if (auto committed = commit_walk_file_batch(library_, folder_id_, scan_run_id_, pending, seen_keys, counters, label, runtime);
        !committed) {
      return committed;
    }
  }
  return {};
}

}  // namespace corvane::local::scanner
