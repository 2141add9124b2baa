#pragma once
// The one thin wrapper over libzip: writing an archive of one entry and reading an archive's
// entries back. Nothing outside this folder includes <zip.h>.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace corvane::zip {

struct EntryToWrite {
  std::string name;
  std::string_view content;
  int deflate_level = 6;
  std::uint32_t unix_mode = 0100644;  // a regular file, rw-r--r--
  std::time_t modified = 0;           // local time, as the zip format keeps it
};

// The earliest time the zip format holds, 1980-01-01 00:00:00 local time.
std::time_t earliest_zip_time();

// The failing step's name and libzip's text, as "<step>: <reason>".
// Steps: "create zip", "zip start_file", "zip write", "zip finish".
Status write_single_entry_archive(const std::filesystem::path& path, const EntryToWrite& entry);

struct ReadEntry {
  std::string name;
  std::string content;
  bool is_deflate = false;
  bool has_unix_attributes = false;
  std::uint32_t unix_mode = 0;
  std::time_t modified = 0;
};

Result<std::vector<ReadEntry>> read_archive(const std::filesystem::path& path);

}  // namespace corvane::zip
