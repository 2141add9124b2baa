#pragma once
// The folder browser of the source picker: the sub-folders of one folder, each with whether
// it directly holds music, or the mounted volumes for the empty path.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace corvane::local_library::commands {

struct DirEntry {
  std::string name;
  std::string path;
  bool is_dir = true;
  bool has_music = false;
  std::optional<std::uint64_t> modified;  // milliseconds since the Unix epoch
};

// JSON array text; keys in order "name", "path", "is_dir", "has_music", then "modified" when known.
std::string dir_entries_json_text(const std::vector<DirEntry>& entries);

// The sub-folders (and links to folders) of an opened folder, without hidden names, each
// folder once, sorted by lower-cased name. Never fails: unreadable entries are left out.
std::vector<DirEntry> list_directory_entries(std::filesystem::directory_iterator entries);

// Whether the folder directly holds a name with an audio extension among its first 500 entries.
bool folder_has_music(const std::filesystem::path& folder);

// The listing behind `list_directory` and `browse_directory`, as JSON array text.
Result<std::string> list_directory(std::string_view raw_path);

}  // namespace corvane::local_library::commands
