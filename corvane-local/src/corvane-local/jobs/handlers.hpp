#pragma once
// The job work that other parts of the engine own: reading one file's tags and staging them,
// and extracting a file's artwork. They install themselves on the engine; until they do, jobs
// of those kinds fail with a text that says so (and are retried or skipped by the usual rules).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/result.hpp"
#include "corvane-local/jobs/job.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local {
class LocalLibrary;
}

namespace corvane::local::jobs {

// What a tag decode produced; only its owner knows the contents.
class DecodedTags {
 public:
  virtual ~DecodedTags() = default;
};

// A decode that failed: whether the file itself is to be marked as errored, and the text.
struct TagDecodeFailure {
  bool mark_file_error = false;
  std::optional<std::int64_t> file_id;
  std::string error;
};

using TagDecodeResult = std::variant<std::shared_ptr<const DecodedTags>, TagDecodeFailure>;

// An artwork plan to link to an album; only its owner knows the contents.
class ArtworkPlan {
 public:
  virtual ~ArtworkPlan() = default;
};

class JobHandlers {
 public:
  virtual ~JobHandlers() = default;

  // The single-job processor's whole read-tags job: read, stage and complete it.
  virtual Status read_tags_for_job(LocalLibrary& library, const ClaimedJob& job) = 0;
  // The drain's I/O phase of a read-tags job: read and decode, no catalogue writes.
  virtual TagDecodeResult decode_read_tags_for_job(LocalLibrary& library,
                                                   std::optional<std::int64_t> file_id,
                                                   const std::optional<std::string>& path) = 0;
  // The drain writer's part: stage the decoded tags and complete the job, inside `db`'s open
  // transaction on `library`'s write connection.
  virtual Status persist_read_tags_in_transaction(LocalLibrary& library, sqlite::Database& db, const ClaimedJob& job,
                                                  std::int64_t folder_id,
                                                  const DecodedTags& decoded) = 0;

  // A first walk reads the tags of the files it finds itself, beside its listing, and writes
  // each file once with its tags; without this work installed it queues read-tags jobs instead.
  // One file by its path, read on the calling thread, whose caller keeps the time limit; and
  // what a read of it that overran `limit` yields.
  virtual bool reads_walked_files() const { return false; }
  virtual TagDecodeResult decode_walked_file(LocalLibrary& library, const std::string& path);
  virtual TagDecodeResult walked_file_read_overran(LocalLibrary& library, const std::string& path,
                                                   std::chrono::nanoseconds limit);

  virtual Status extract_artwork_for_job(LocalLibrary& library, const ClaimedJob& job) = 0;
  virtual Result<std::shared_ptr<const ArtworkPlan>> prepare_artwork_for_job_io(
      LocalLibrary& library, std::optional<std::int64_t> file_id,
      const std::optional<std::string>& path) = 0;
  virtual Status persist_artwork_on_connection(sqlite::Database& db, const ArtworkPlan& plan) = 0;
};

}  // namespace corvane::local::jobs
