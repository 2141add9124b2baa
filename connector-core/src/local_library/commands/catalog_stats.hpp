#pragma once
// Catalogue counts and the library and cover statistics commands.

#include <cstdint>
#include <functional>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"
#include "local_library/reads/read_flights.hpp"

namespace corvane::runtime {
class Runtime;
}
namespace corvane::sqlite {
class Database;
}

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::local_library::commands {

struct CatalogStats {
  std::int64_t albums = 0;       // albums with at least one track row
  std::int64_t artists = 0;      // album artists of such albums, or credited on a track
  std::int64_t tracks = 0;       // every track row
  std::int64_t albums_all = 0;   // every album row
  std::int64_t artists_all = 0;  // every artist row
};

// {"albums", "albums_all", "artists", "artists_all", "total", "total_albums", "total_tracks",
// "tracks"}: the counts under the names the page reads ("total" is the track count), keys sorted.
nlohmann::json to_json(const CatalogStats& stats);

Result<CatalogStats> catalog_stats(sqlite::Database& db);
// Through the read gate and a normal governed read, for callers that hold no connection.
Result<CatalogStats> catalog_stats_snapshot(local_core_adapter::LocalCoreHandle& core);
// One album per non-blank identity key plus every album without one, among albums with a
// track row and a stored track count above zero.
Result<std::int64_t> count_canonical_albums(sqlite::Database& db);
Result<std::int64_t> count_albums_with_zero_present_tracks(sqlite::Database& db);

Result<nlohmann::json> build_get_stats_payload(sqlite::Database& db);
Result<nlohmann::json> build_cover_stats_payload(sqlite::Database& db);

// The statistics read from the catalogue, never from the boot snapshot: the governed
// asynchronous read under the key "get_stats:stats", limited to 20 s, past the read gate the
// caller has passed; answers through `done` exactly once. The read holds `core`.
void read_stats_governed(std::shared_ptr<local_core_adapter::LocalCoreHandle> core,
                         const std::shared_ptr<read_governance::ReadFlights>& flights, runtime::Runtime& runtime,
                         std::function<void(Result<nlohmann::json>)> done);
// Coalesced and limited to 20 s; answers through `done` exactly once. The read holds `core`.
void local_library_get_stats(std::shared_ptr<local_core_adapter::LocalCoreHandle> core,
                             const std::shared_ptr<read_governance::ReadFlights>& flights, runtime::Runtime& runtime,
                            std::function<void(Result<nlohmann::json>)> done);
// Blocking: run on the blocking pool.
Result<nlohmann::json> local_library_get_cover_stats(local_core_adapter::LocalCoreHandle& core);

}  // namespace corvane::local_library::commands
