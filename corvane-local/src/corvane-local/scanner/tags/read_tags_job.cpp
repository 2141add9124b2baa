#include "corvane-local/scanner/tags/read_tags_job.hpp"

#include "common/tracing.hpp"
#include "corvane-local/error.hpp"
#include "corvane-local/jobs/handlers.hpp"
#include "corvane-local/jobs/parallel_drain.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/paths.hpp"
#include "corvane-local/scan_skips/scan_skips_walk.hpp"
#include "corvane-local/scanner/session.hpp"
#include "corvane-local/scanner/timing.hpp"
#include "corvane-local/scanner/tags/folder_gate.hpp"
#include "corvane-local/scanner/tags/normalize.hpp"
#include "corvane-local/scanner/tags/read.hpp"
#include "corvane-local/scanner/tags/staged.hpp"

namespace corvane::local::scanner::tags {
namespace {

struct FoundFile {
  std::int64_t id = 0;
  std::string path;
};

// The job's file: by id when it has one (its path is then ignored), else by path key. Paths
// are taken exactly as stored: on this platform blanks and backslashes are part of names.
Result<FoundFile> find_job_file(sqlite::Database& db, std::optional<std::int64_t> file_id,
                                const std::optional<std::string>& file_path) {
  if (file_id) {
    auto path = db.query_one<std::string>("SELECT absolute_path FROM files WHERE id = ?1", *file_id);
    if (!path) return std::move(path).error();
    return FoundFile{*file_id, std::move(*path)};
  }
  if (file_path) {
    auto id = db.query_one<std::int64_t>(
        "SELECT id FROM files WHERE path_key = ?1 OR (path_key IS NULL AND absolute_path = ?2) "
        "OR absolute_path = ?2 ORDER BY CASE WHEN path_key = ?1 THEN 0 ELSE 1 END, id LIMIT 1",
        paths::canonical_path_key(*file_path), *file_path);
    if (!id) return std::move(id).error();
    return FoundFile{*id, *file_path};
  }
  return errors::invalid_path("<missing job file>");
}

struct ReadOutcome {
  std::optional<TrackTags> tags;  // absent: the read failed for a file without a fallback
  std::optional<Error> failure;
  std::string prepared_path;
};

// The kind fallbacks, the snapshot and the path fallbacks applied to what the read gave.
ReadOutcome outcome_of_read(FolderGate& gate, const std::filesystem::path& file, std::string prepared_path,
                            Result<TrackTags> read) {
  ReadOutcome outcome;
  outcome.prepared_path = std::move(prepared_path);
  if (read) {
    outcome.tags = std::move(*read);
  } else {
    const Error& error = read.error();
    const auto warn = [&](std::string_view message) {
      tracing::emit(tracing::Level::Warn, kTarget, message,
                    {{"path", outcome.prepared_path}, {"error", error.message}, {"error_type", "tag_read"}});
    };
    if (is_aiff_path(file)) {
      warn("AIFF tag read failed — persisting filename-only metadata");
      outcome.tags = TrackTags{};
    } else if (is_wav_path(file)) {
      warn("WAV tag read failed — persisting filename-only metadata");
      outcome.tags = wav_tag_read_failure_fallback_tags(file);
    } else if (is_dsd_path(file)) {
      warn("DSD tag read failed — persisting filename-only metadata (needs_attention)");
      TrackTags dsd;
      dsd.is_dsd = true;
      dsd.bit_depth = 1;
      outcome.tags = std::move(dsd);
    } else {
      outcome.failure = error;
      return outcome;
    }
  }
  gate.store_folder_tag_snapshot(file, *outcome.tags);
  apply_fallbacks(*outcome.tags, file);
  return outcome;
}

// Every tag read waited for counts in the session's tag-read time, whatever it gave.
void count_tag_read(ScanSession& session, std::chrono::steady_clock::time_point started) {
  timing::note_profile_origin(session);
  session.timings.metadata_parse_ns.fetch_add(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count()));
  session.timings.tag_read_files.fetch_add(1);
}

jobs::TagDecodeResult decode_result_of(ReadOutcome outcome, std::int64_t file_id) {
  if (!outcome.tags) return jobs::TagDecodeFailure{true, file_id, outcome.failure->message};
  return std::make_shared<const DecodedTrackTags>(std::move(*outcome.tags), std::move(outcome.prepared_path), file_id);
}

// Reads the prepared file and applies the fallbacks. The read runs on a thread of its own,
// except in a drain worker: there it runs on the worker's thread, whose job the drain's monitor
// bounds, and a read that overruns the tag-read limit gets the outcome of a reading thread's
// time-out (`file_id` is the file it marks). A preparation failure comes back as an error. The
// read's tag warnings go to the engine's scan session.
Result<ReadOutcome> read_with_fallbacks(const LocalLibrary& library, const std::string& path,
                                        std::int64_t file_id) {
  FolderGate& gate = library.inner()->folder_gate;
  auto prepared = prepare_path_for_tag_read(path);
  if (!prepared) return std::move(prepared).error();
  const std::filesystem::path& file = *prepared;
  std::string prepared_path = paths::storage_path_string(file);

  Result<TrackTags> read = Error(std::string());
  const auto started = std::chrono::steady_clock::now();
  if (jobs::parallel_drain::WatchedStep::available()) {
    // The drain's monitor may run this after the worker gave up on the job; the drain holds the
    // engine, and with it the gate, until its monitor has ended.
    jobs::parallel_drain::WatchedStep step(kTagDecodeTimeout, [gate = &gate, file, prepared_path, file_id] {
      return decode_result_of(
          outcome_of_read(*gate, file, prepared_path, tag_read_timed_out(file, kTagDecodeTimeout)), file_id);
    });
    read = read_resolved_tags_caught(file, library.scan_session().tag_warnings);
    count_tag_read(library.scan_session(), started);
    // The drain gave this job the time-out's outcome already: this late read is dropped.
    if (!step.finish()) return errors::tag_read(prepared_path, "tag read overran its time limit");
  } else {
    auto channel = spawn_tag_read(file, shared_tag_warnings(library.inner()->scan_session));
    if (!channel) throw std::runtime_error(channel.error().message);  // "failed to spawn thread"
    read = await_tag_decode_with_timeout(**channel, file);
    count_tag_read(library.scan_session(), started);
  }
  return outcome_of_read(gate, file, std::move(prepared_path), std::move(read));
}

}  // namespace

Status mark_file_error(const LocalLibrary& library, std::int64_t file_id, std::string_view message) {
  DbConnectionGuard db = library.connection();
  return mark_file_error_on_connection(*db, file_id, message);
}

Status read_tags_for_job(const LocalLibrary& library, std::optional<std::int64_t> file_id,
                         const std::optional<std::string>& file_path) {
  Result<FoundFile> found = Error("unreachable");
  {
    DbConnectionGuard db = library.connection();
    found = find_job_file(*db, file_id, file_path);
  }
  if (!found) return std::move(found).error();
  auto outcome = read_with_fallbacks(library, found->path, found->id);
  if (!outcome) return std::move(outcome).error();
  if (!outcome->tags) {
    if (auto marked = mark_file_error(library, found->id, outcome->failure->message); !marked) return marked;
    return *outcome->failure;
  }
  Result<std::int64_t> folder_id = Error("unreachable");
  {
    auto read_db = library.read_connection();
    folder_id = (*read_db).query_one<std::int64_t>("SELECT folder_id FROM files WHERE id = ?1", found->id);
  }
  if (!folder_id) return std::move(folder_id).error();
  // An incomplete DSD file staged from its name alone still needs attention: its skip stays open,
  // as the drain's writer parks it.
  const bool still_unreadable = outcome->tags->is_dsd && !outcome->tags->duration_ms;
  {
    DbConnectionGuard db = library.connection();
    if (auto staged = stage_decoded_tags_on_connection(*db, found->id, *folder_id, std::move(*outcome->tags));
        !staged) {
      return staged;
    }
  }
  if (!still_unreadable) (void)scan_skips::resolve_scan_skip_for_path(library, outcome->prepared_path);
  return {};
}

jobs::TagDecodeResult decode_walked_file(const LocalLibrary& library, const std::string& path) {
  auto prepared = prepare_path_for_tag_read(path);
  if (!prepared) return jobs::TagDecodeFailure{false, std::nullopt, prepared.error().message};
  const auto started = std::chrono::steady_clock::now();
  auto read = read_resolved_tags_caught(*prepared, library.scan_session().tag_warnings);
  count_tag_read(library.scan_session(), started);
  return decode_result_of(outcome_of_read(library.inner()->folder_gate, *prepared, paths::storage_path_string(*prepared),
                                          std::move(read)),
                          0);
}

jobs::TagDecodeResult walked_file_read_overran(const LocalLibrary& library, const std::string& path,
                                               std::chrono::nanoseconds limit) {
  const std::filesystem::path file(path);
  return decode_result_of(outcome_of_read(library.inner()->folder_gate, file, path, tag_read_timed_out(file, limit)), 0);
}

jobs::TagDecodeResult decode_read_tags_for_job(const LocalLibrary& library, std::optional<std::int64_t> file_id,
                                               const std::optional<std::string>& file_path) {
  Result<FoundFile> found = Error("unreachable");
  {
    auto db = library.read_connection();
    found = find_job_file(*db, file_id, file_path);
  }
  if (!found) {
    return jobs::TagDecodeFailure{file_id.has_value(), file_id, found.error().message};
  }
  auto outcome = read_with_fallbacks(library, found->path, found->id);
  if (!outcome) return jobs::TagDecodeFailure{file_id.has_value(), file_id, outcome.error().message};
  return decode_result_of(std::move(*outcome), found->id);
}

Status TagJobHandlers::read_tags_for_job(LocalLibrary& library, const jobs::ClaimedJob& job) {
  return tags::read_tags_for_job(library, job.file_id, job.file_path);
}

jobs::TagDecodeResult TagJobHandlers::decode_read_tags_for_job(LocalLibrary& library,
                                                               std::optional<std::int64_t> file_id,
                                                               const std::optional<std::string>& path) {
  return tags::decode_read_tags_for_job(library, file_id, path);
}

Status TagJobHandlers::persist_read_tags_in_transaction(LocalLibrary& library, sqlite::Database& db,
                                                        const jobs::ClaimedJob& job, std::int64_t folder_id,
                                                        const jobs::DecodedTags& decoded) {
  const auto* ours = dynamic_cast<const DecodedTrackTags*>(&decoded);
  if (!ours) return errors::invalid_job_type("read_tags (decoded by other job work)");
  if (!ours->staged_json()) return ours->staged_json().error();
  return library.inner()->folder_gate.persist_read_tags_with_folder_gate_in_transaction(
      library.scan_session(), db, job, ours->file_id(), folder_id, ours->prepared_path(), ours->tags(), *ours->staged_json());
}

jobs::TagDecodeResult TagJobHandlers::decode_walked_file(LocalLibrary& library, const std::string& path) {
  return tags::decode_walked_file(library, path);
}

jobs::TagDecodeResult TagJobHandlers::walked_file_read_overran(LocalLibrary& library, const std::string& path,
                                                               std::chrono::nanoseconds limit) {
  return tags::walked_file_read_overran(library, path, limit);
}

Status TagJobHandlers::extract_artwork_for_job(LocalLibrary& library, const jobs::ClaimedJob& job) {
  if (!artwork_) return errors::invalid_job_type(job.job_type + " (its job work is not installed)");
  return artwork_->extract_artwork_for_job(library, job);
}

Result<std::shared_ptr<const jobs::ArtworkPlan>> TagJobHandlers::prepare_artwork_for_job_io(
    LocalLibrary& library, std::optional<std::int64_t> file_id, const std::optional<std::string>& path) {
  if (!artwork_) return errors::invalid_job_type("extract_artwork (its job work is not installed)");
  return artwork_->prepare_artwork_for_job_io(library, file_id, path);
}

Status TagJobHandlers::persist_artwork_on_connection(sqlite::Database& db, const jobs::ArtworkPlan& plan) {
  if (!artwork_) return errors::invalid_job_type("extract_artwork (its job work is not installed)");
  return artwork_->persist_artwork_on_connection(db, plan);
}

}  // namespace corvane::local::scanner::tags
