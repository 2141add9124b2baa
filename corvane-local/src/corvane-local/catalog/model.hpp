#pragma once
// The records the engine's simple catalogue reads return.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::local::model {

struct Folder {
  std::int64_t id = 0;
  std::string path;
  std::optional<std::string> label;
  bool enabled = false;
  std::string created_at;
  std::string updated_at;
  bool operator==(const Folder&) const = default;
};

struct LibraryFile {
  std::int64_t id = 0;
  std::int64_t folder_id = 0;
  std::string absolute_path;
  std::string relative_path;
  std::string file_name;
  std::string extension;
  std::int64_t size_bytes = 0;
  std::string modified_at;
  std::optional<std::string> content_hash;
  std::string status;
  std::optional<std::string> last_scanned_at;
  std::optional<std::string> error_message;
  std::string created_at;
  std::string updated_at;
};

struct AlbumSummary {
  std::int64_t id = 0;
  std::string title;
  std::string sort_title;
  std::optional<std::int64_t> album_artist_id;
  std::optional<std::string> album_artist_name;
  std::optional<std::int64_t> year;
  std::optional<std::string> date;
  std::optional<std::int64_t> disc_count;
  std::optional<std::int64_t> track_count;
  std::optional<std::int64_t> artwork_id;
  std::optional<std::string> artwork_url;
};

struct TrackSummary {
  std::int64_t id = 0;
  std::int64_t file_id = 0;
  std::string title;
  std::string sort_title;
  std::optional<std::int64_t> album_id;
  std::optional<std::string> album_title;
  std::optional<std::int64_t> track_number;
  std::optional<std::int64_t> track_total;
  std::optional<std::int64_t> disc_number;
  std::optional<std::int64_t> disc_total;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::int64_t> sample_rate;
  std::optional<std::int64_t> bit_depth;
  std::optional<std::int64_t> channels;
  std::optional<std::string> codec;
  std::optional<std::string> container;
  bool is_dsd = false;
  std::optional<std::int64_t> dsd_rate;
  std::optional<std::int64_t> year;
  std::optional<std::string> date;
  std::string status;
};

struct ArtistSummary {
  std::int64_t id = 0;
  std::string name;
  std::string sort_name;
};

struct ScanRun {
  std::int64_t id = 0;
  std::int64_t folder_id = 0;
  std::string started_at;
  std::optional<std::string> finished_at;
  std::string status;
  std::int64_t files_found = 0;
  std::int64_t files_added = 0;
  std::int64_t files_updated = 0;
  std::int64_t files_skipped = 0;
  std::int64_t files_failed = 0;
  std::int64_t files_removed = 0;
  std::int64_t dirs_skipped = 0;
  // Not stored: false for a run recorded without a walk because the folder's freshness
  // fingerprint showed it unchanged.
  bool walked = true;
  // Not stored: the files the walk wrote with their tags, read beside it (no read-tags job was
  // left for them).
  std::int64_t files_written_with_tags = 0;
};

struct SearchResults {
  std::vector<TrackSummary> tracks;
  std::vector<AlbumSummary> albums;
  std::vector<ArtistSummary> artists;
};

}  // namespace corvane::local::model
