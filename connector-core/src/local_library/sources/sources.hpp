#pragma once
// The library's configured source folders: `library_sources.json` in the data directory, read
// by both programs and written by both through one guarded writer.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace corvane::sources {

// The sources file's name in the data folder.
inline constexpr std::string_view kFileName = "library_sources.json";

struct LibrarySource {
  std::string id;
  std::string path;
  std::string label;
  std::string status = "online";
  std::optional<std::string> smb_server;
  std::optional<std::string> smb_share;
  std::optional<std::string> smb_mac;
  std::optional<std::string> last_walk_at;
  std::optional<std::string> last_walk_outcome;
  std::optional<std::int64_t> last_walk_folder_mtime;

  bool operator==(const LibrarySource&) const = default;
};

enum class SourcesWriteIntent { Normal, MutationMayEmpty, ExplicitWipe };
std::string_view intent_name(SourcesWriteIntent intent);

inline constexpr std::string_view kRefusedEmptyWriteText =
    "refused empty library_sources.json write — use write_sources_json_wipe for remove_all";

std::string default_source_status();

std::filesystem::path sources_json_path();

// The document text of a list: pretty JSON, keys in file order, absent fields left out, no
// trailing newline.
std::string serialize_sources(const std::vector<LibrarySource>& sources);
// Parses a document text; errors are the JSON reader's message or the missing key's name.
Result<std::vector<LibrarySource>> parse_sources(std::string_view text);

// A missing file is an empty list. Takes no lock.
Result<std::vector<LibrarySource>> read_sources_json();
// The same read for a caller that will write the list back; logs a failure with `context`.
Result<std::vector<LibrarySource>> read_sources_json_for_update(std::string_view context);

// Replaces the file with `sources` (temporary file, fsync, rename) under the process's write
// lock and the file's cross-process lock; content equal to the file's is not rewritten.
Status write_sources_json_inner(const std::vector<LibrarySource>& sources, SourcesWriteIntent intent);

// A read-modify-write that no other writer, in this process or the other program, can
// interleave with: the lock is held from the read to the write. `change` answers whether it
// changed the list (nothing is written otherwise) or an error (nothing is written).
using SourcesChange = std::function<Result<bool>(std::vector<LibrarySource>&)>;
Status update_sources_json(std::string_view context, SourcesWriteIntent intent, const SourcesChange& change);

// SipHash-1-3 (zero keys) of the file's bytes framed by their length; nothing when unreadable.
std::optional<std::uint64_t> sources_json_content_hash();

// The content hash of the bytes this process last wrote (or found already in place) through
// the writer; lets the file watcher tell the process's own writes from another's.
std::optional<std::uint64_t> last_own_write_hash();

// Sets each source's status to "unmounted" or "online" by whether its path can be reached and
// writes the file when something changed; answers the number of sources changed.
Result<std::uint32_t> refresh_source_mount_status();

}  // namespace corvane::sources
