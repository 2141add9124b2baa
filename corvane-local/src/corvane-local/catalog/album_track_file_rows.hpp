#pragma once
// The tracks of a set of albums with their files, as the album wall sums them up, and the album
// scalars read beside them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::album_track_file_rows {

struct AlbumTrackFileRow {
  std::int64_t album_id = 0;
  std::int64_t duration_ms = 0;  // 0 when unknown
  std::optional<std::int64_t> bit_depth, sample_rate;
  bool has_file = false;
  std::optional<std::string> absolute_path, extension;
  std::optional<std::int64_t> folder_id;
  // The file is missing or failed, or (with `with_skips`) skipped by an unresolved scan skip.
  bool needs_attention = false;
};

Result<bool> unresolved_scan_skips_exist(sqlite::Database& db);
// One statement for all of `album_ids`; rows in album and then track id order. The scan-skip test
// costs two index probes a file, so callers ask for it only while unresolved skips exist.
Result<std::vector<AlbumTrackFileRow>> read_album_track_files(sqlite::Database& db,
                                                              std::span<const std::int64_t> album_ids,
                                                              bool with_skips);
// None without a row; an empty path reads as "".
Result<std::optional<std::string>> read_folder_path(sqlite::Database& db, std::int64_t folder_id);
// The album's identity key ("" when unset); none without a row.
Result<std::optional<std::string>> read_album_identity_key(sqlite::Database& db, std::int64_t album_id);

}  // namespace corvane::local::album_track_file_rows
