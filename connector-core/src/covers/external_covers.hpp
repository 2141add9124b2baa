#pragma once
// Covers that do not come out of the user's files (downloaded, or handed in by the page) enter
// the catalogue here as 'external' artwork rows; artwork no album uses leaves it here; and the
// art-source counts of the statistics payloads. Blocking, on the caller's connection.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::external_covers {

inline constexpr std::string_view kTarget = "corvane_connector_core::local_library::commands";

// Stores the cover (after checking that it decodes as an image within the pixel limit),
// records its artwork row and makes it the album's cover; answers the artwork hash. The
// thumbnail it replaces is looked up in the catalogue of `core`.
Result<std::string> persist_external_cover(local_core_adapter::LocalCoreHandle& core, sqlite::Database& db,
                                           std::int64_t album_id, std::span<const std::uint8_t> bytes,
                                           std::string_view mime_type);
Status prune_orphan_artwork(sqlite::Database& db, std::int64_t artwork_id);
Result<std::uint32_t> prune_orphan_artwork_all(sqlite::Database& db);
// {"embedded", "mirror", "none", "sidecar"} over albums with present tracks.
nlohmann::json art_source_json_from_conn(sqlite::Database& db);

struct EvictEnrichmentCoversResult {
  bool success = true;
  bool dry_run = false;
  std::uint32_t cleared = 0;
  std::string message;
};
// {"success", "dry_run", "cleared", "message"} in that order.
std::string evict_result_json(const EvictEnrichmentCoversResult& result);
// A cleared cover is announced as a catalogue change of `core`.
Result<EvictEnrichmentCoversResult> evict_enrichment_covers_sync(local_core_adapter::LocalCoreHandle& core, bool dry_run);

}  // namespace corvane::external_covers
