#pragma once
// Reads over the engine that other subsystems use (the album count, the search with its track
// hits completed by file and artist data) and the body of the command that reads one album's
// tags again.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/result.hpp"
#include "corvane-local/catalog/model.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"

namespace corvane::local_core_adapter {

inline constexpr std::uint32_t kReadPageSize = 1000;

struct AdapterTrack {
  local::model::TrackSummary track;
  std::string file_path;
  std::int64_t file_size_bytes = 0;
  std::string album_artist;
};

struct RereadAlbumOutcome {
  std::int64_t album_id = 0;
  std::vector<std::int64_t> folder_ids;
  std::int64_t files_updated = 0;
  std::size_t jobs_processed = 0;
  std::uint32_t albums_repaired = 0;
  std::int64_t orphans_pruned = 0;
};

Result<std::uint32_t> total_albums(const local::LocalLibrary& engine);
Result<std::map<std::int64_t, local::model::LibraryFile>> load_file_map(const local::LocalLibrary& engine);
Result<std::vector<AdapterTrack>> compose_tracks(const local::LocalLibrary& engine,
                                                 std::vector<local::model::TrackSummary> tracks);
using SearchAnswer =
    std::tuple<std::vector<AdapterTrack>, std::vector<local::model::AlbumSummary>, std::vector<local::model::ArtistSummary>>;
Result<SearchAnswer> local_core_search(LocalCoreHandle& core, std::string_view query, std::uint32_t limit);
Result<RereadAlbumOutcome> local_core_reread_album(LocalCoreHandle& core, std::int64_t album_id);
Result<std::size_t> drain_jobs_for_file_ids(const local::LocalLibrary& engine, const std::vector<std::int64_t>& file_ids);
std::uint32_t run_scoped_post_scan_for_album(const local::LocalLibrary& engine, std::int64_t album_id);

}  // namespace corvane::local_core_adapter
