#pragma once
// The album wall: one page of canonical albums (one per album identity) with their versions,
// attention flags and library source, the total and the catalogue version; and the page
// command, which coalesces identical requests and limits the read to 20 seconds.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"
#include "local_library/commands/album_wall_order.hpp"
#include "local_library/commands/contracts.hpp"
#include "local_library/sources/sources.hpp"

namespace corvane::runtime {
class Runtime;
}
namespace corvane::sqlite {
class Database;
}

namespace corvane::local_library {
struct LibraryRuntime;
}

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::local_library::commands {

inline constexpr std::uint32_t kAlbumWallDefaultLimit = 200;
inline constexpr std::chrono::seconds kAlbumWallTimeLimit{20};

struct AlbumVersionMemberRow {
  std::int64_t row_id = 0;
  std::string identity_key;
  std::int64_t canonical_id = 0;
  std::optional<std::int64_t> year;
  std::int64_t track_count = 0;
  std::string musicbrainz_release_id;
  std::string cover_art_thumb_hash;
  std::optional<std::int64_t> bit_depth;
  std::optional<std::int64_t> sample_rate;
  std::string sample_file_path;
  std::string format;
};

nlohmann::json version_member_json(const std::string& fallback_id, const AlbumVersionMemberRow& row,
                                   const std::map<std::int64_t, std::string>& stable_ids);
// An album without an identity group: its own row as its only, primary version.
nlohmann::json page_row_version_member_json(const std::string& stable_id, std::int64_t row_id,
                                            std::optional<std::int64_t> year, std::int64_t track_count,
                                            const std::string& format, std::optional<std::int64_t> bit_depth,
                                            std::optional<std::int64_t> sample_rate,
                                            const std::string& sample_file_path,
                                            const std::string& cover_art_thumb_hash);

// The wall order comes from `kept` while the catalogue's albums stay unchanged; a slow page
// logs the read pressure of `core`.
Result<nlohmann::json> build_get_albums_payload_with_sources(local_core_adapter::LocalCoreHandle& core,
                                                             album_wall_order::KeptOrder& kept, sqlite::Database& db,
                                                             const contracts::LocalLibraryListParams& params,
                                                             const std::vector<sources::LibrarySource>& sources);
Result<nlohmann::json> build_get_albums_payload(local_core_adapter::LocalCoreHandle& core,
                                                album_wall_order::KeptOrder& kept, sqlite::Database& db,
                                                const contracts::LocalLibraryListParams& params);

// The coalescing key of a page request: every member of the request, so requests that differ
// in any of them never share a read.
std::string album_wall_coalescing_key(const contracts::LocalLibraryListParams& params);

// The page read from the catalogue, never from the boot snapshot: the governed asynchronous
// read under the page's coalescing key, limited to 20 s; answers through `done` exactly once.
void read_album_page_governed(const std::shared_ptr<LibraryRuntime>& library, runtime::Runtime& runtime,
                              const contracts::LocalLibraryListParams& params,
                              std::function<void(Result<nlohmann::json>)> done);

// Answers through `done` exactly once.
void local_library_get_albums(const std::shared_ptr<LibraryRuntime>& library, runtime::Runtime& runtime,
                              std::optional<contracts::LocalLibraryListParams> params, std::function<void(Result<nlohmann::json>)> done);

}  // namespace corvane::local_library::commands
