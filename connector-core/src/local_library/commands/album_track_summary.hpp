#pragma once
// What the album wall shows of an album's tracks (length, best resolution, sample file, most
// frequent format, the folders and files that place it in a source, whether a file needs
// attention), gathered for a set of albums in one pass over their tracks and files.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace corvane::sqlite {
class Database;
}

namespace corvane::local_library::commands {

struct AlbumTrackSummary {
  std::int64_t total_duration = 0;
  std::optional<std::int64_t> bit_depth, sample_rate;
  std::string sample_file_path;  // the smallest file path; empty without files
  std::string format;            // the most frequent extension, upper-cased, AIFF spellings folded
  std::vector<std::string> membership_paths;  // folder and file paths in track order, each once
  bool needs_attention = false;  // a file missing or failed, or skipped by an unresolved scan skip
};

// The summaries of the albums with these ids; an album without tracks has none.
Result<std::map<std::int64_t, AlbumTrackSummary>> album_track_summaries(sqlite::Database& db,
                                                                        const std::vector<std::int64_t>& album_ids);

// The display format of one extension: trimmed of spaces, "aif"/"aifc" read as "aiff",
// upper-cased; empty for a blank extension.
std::string album_format_of_extension(const std::string& extension);

}  // namespace corvane::local_library::commands
