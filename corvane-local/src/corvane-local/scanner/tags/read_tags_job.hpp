#pragma once
// The body of a "read_tags" job: find the file, read its tags on a thread of its own under the
// decode time limit, substitute filename-only metadata for AIFF, WAV and DSD files whose tags
// cannot be read, and stage the result (or mark the file as errored). Installed on the engine
// as its tag job work; the artwork job work is passed through to its own owner.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "corvane-local/jobs/handlers.hpp"
#include "corvane-local/scanner/tags/staged.hpp"
#include "corvane-local/scanner/tags/track_tags.hpp"

namespace corvane::local::scanner::tags {

// What a decode hands to the drain's writer: the tags with their staged form, encoded here on
// the reading thread so that the writer only writes it while it holds the write connection.
class DecodedTrackTags : public jobs::DecodedTags {
 public:
  DecodedTrackTags(TrackTags tags, std::string prepared_path, std::int64_t file_id)
      : tags_(std::move(tags)),
        staged_json_(encode_staged_tags(tags_)),
        prepared_path_(std::move(prepared_path)),
        file_id_(file_id) {}
  const TrackTags& tags() const { return tags_; }
  // The staged JSON of tags(), or why it could not be encoded.
  const Result<std::string>& staged_json() const { return staged_json_; }
  const std::string& prepared_path() const { return prepared_path_; }
  std::int64_t file_id() const { return file_id_; }

 private:
  TrackTags tags_;
  Result<std::string> staged_json_;
  std::string prepared_path_;
  std::int64_t file_id_;
};

Status read_tags_for_job(const LocalLibrary& library, std::optional<std::int64_t> file_id,
                         const std::optional<std::string>& file_path);
jobs::TagDecodeResult decode_read_tags_for_job(const LocalLibrary& library, std::optional<std::int64_t> file_id,
                                               const std::optional<std::string>& file_path);
Status mark_file_error(const LocalLibrary& library, std::int64_t file_id, std::string_view message);
// A file the walk found, by its path, read on the calling thread (no catalogue row is looked up),
// and what a read of it that overran `limit` yields: the fallbacks a failed read gets, or the
// time-out as a failure.
jobs::TagDecodeResult decode_walked_file(const LocalLibrary& library, const std::string& path);
jobs::TagDecodeResult walked_file_read_overran(const LocalLibrary& library, const std::string& path,
                                               std::chrono::nanoseconds limit);

class TagJobHandlers : public jobs::JobHandlers {
 public:
  // `artwork` does the artwork jobs; without it they fail as work that is not installed.
  explicit TagJobHandlers(std::shared_ptr<jobs::JobHandlers> artwork = nullptr) : artwork_(std::move(artwork)) {}

  Status read_tags_for_job(LocalLibrary& library, const jobs::ClaimedJob& job) override;
  jobs::TagDecodeResult decode_read_tags_for_job(LocalLibrary& library, std::optional<std::int64_t> file_id,
                                                 const std::optional<std::string>& path) override;
  Status persist_read_tags_in_transaction(LocalLibrary& library, sqlite::Database& db, const jobs::ClaimedJob& job,
                                          std::int64_t folder_id, const jobs::DecodedTags& decoded) override;
  bool reads_walked_files() const override { return true; }
  jobs::TagDecodeResult decode_walked_file(LocalLibrary& library, const std::string& path) override;
  jobs::TagDecodeResult walked_file_read_overran(LocalLibrary& library, const std::string& path,
                                                 std::chrono::nanoseconds limit) override;
  Status extract_artwork_for_job(LocalLibrary& library, const jobs::ClaimedJob& job) override;
  Result<std::shared_ptr<const jobs::ArtworkPlan>> prepare_artwork_for_job_io(
      LocalLibrary& library, std::optional<std::int64_t> file_id, const std::optional<std::string>& path) override;
  Status persist_artwork_on_connection(sqlite::Database& db, const jobs::ArtworkPlan& plan) override;

 private:
  std::shared_ptr<jobs::JobHandlers> artwork_;
};

}  // namespace corvane::local::scanner::tags
