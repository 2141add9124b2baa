#pragma once
// The file index of the streaming folder scanner ("library_index.db", a small SQLite database
// of its own): per audio file the modification time and size last seen, its source and the scan
// run that saw it last, so an incremental scan skips unchanged files. Also the path key that
// the index and the manual source reconcile share.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::library_index {

inline constexpr std::string_view kIndexFileName = "library_index.db";
inline constexpr std::uint32_t kSchemaVersion = 1;
inline constexpr std::chrono::milliseconds kBusyTimeout{15'000};

struct IndexEntry {
  std::string file_path;
  std::string source_id;
  std::string scan_run_id;
  std::int64_t mtime_ns = 0;
  std::int64_t size_bytes = 0;
  std::int64_t last_scanned_at = 0;

  bool operator==(const IndexEntry&) const = default;
};

// Errors carry the display texts of the index's three kinds: "sqlite: " + SQLite's text (code
// "sqlite_..." as the SQLite wrapper gives it), "io: " + the I/O error's text (code "io"), or a
// plain message.
inline constexpr std::string_view kIoCode = "io";

// The file is damaged or not a database: the one failure where starting afresh loses nothing.
bool is_damaged_database(const Error& error);

class LibraryIndex {
 public:
  // Creates the folder, opens or creates the index in it and lays the schema.
  static Result<LibraryIndex> open(const std::filesystem::path& directory,
                                   std::chrono::milliseconds busy_timeout = kBusyTimeout);

  LibraryIndex(LibraryIndex&& other) noexcept;
  LibraryIndex& operator=(LibraryIndex&& other) noexcept;
  LibraryIndex(const LibraryIndex&) = delete;
  LibraryIndex& operator=(const LibraryIndex&) = delete;
  ~LibraryIndex() = default;

  const std::filesystem::path& path() const { return path_; }

  // `file_path` is already normalised; nothing when it has no row.
  Result<std::optional<IndexEntry>> lookup(std::string_view file_path);
  // One transaction: every entry is stored, or none.
  Status upsert_batch(const std::vector<IndexEntry>& entries);
  // Stamps the rows of `paths` with the run and the current time; paths without a row are
  // passed over. One transaction.
  Status mark_seen(std::string_view scan_run_id, const std::vector<std::string>& paths);

  static Status ensure_schema(sqlite::Database& db);

 private:
  LibraryIndex(std::filesystem::path path, sqlite::Database db) : path_(std::move(path)), db_(std::move(db)) {}

  std::filesystem::path path_;
  std::mutex mutex_;  // guards db_ for every operation's whole run
  sqlite::Database db_;
};

// The index, recreated empty when the file is damaged or not a database; nothing when it
// cannot be opened for another reason (busy, unreadable, no room), so the scan reads every
// file and the existing index is kept for a later run.
std::optional<LibraryIndex> open_with_recovery(const std::filesystem::path& directory,
                                               std::chrono::milliseconds busy_timeout = kBusyTimeout);

// The index key of a path: lossy UTF-8, the trailing run of '/' removed, then the trailing run
// of '\\', then full Unicode lower-casing.
std::string normalize_path(std::string_view path_bytes);

}  // namespace corvane::library_index
