#pragma once
// The album wall's boot snapshot: up to 500 tiles and a few counts in a small JSON file beside
// the catalogue, captured before and after each scan, after an identity repair and at exit. At
// boot it is held in memory so the wall paints before the engine is warm; while a scan runs the
// held copy answers the wall and the counters. The answers built from the held state are below.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"
#include "local_library/commands/catalog_stats.hpp"
#include "local_library/commands/contracts.hpp"

namespace corvane::sqlite {
class Database;
}

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::local_library::boot_catalog_snapshot {

inline constexpr std::string_view kFileName = "catalog_boot_snapshot.json";
inline constexpr std::int64_t kTileLimit = 500;
// The thumbnail key the backfill stores for an album settled without art.
inline constexpr std::string_view kSettledWithoutArtKey = "0000000000000001";

struct SnapshotAlbumTile {
  std::string id;
  std::string title;
  std::string artist_name;
  std::optional<std::int64_t> year;
  std::optional<std::string> cover_art_thumb_hash;
  bool placeholder = false;

  bool operator==(const SnapshotAlbumTile&) const = default;
};

struct CatalogBootSnapshot {
  std::uint32_t version = 1;
  std::string captured_at;
  std::uint64_t album_count = 0;
  std::int64_t catalog_version = 0;
  std::optional<std::string> last_scan_complete_at;
  std::vector<SnapshotAlbumTile> albums;
  // Where the catalogue stood when the tiles and counts were read, and the five held counts
  // read with them: a capture that finds the catalogue at the same mark takes both from here.
  // Written as "change_mark" and "held_counts"; a file without them is captured again.
  std::optional<std::string> change_mark;
  std::optional<std::array<std::int64_t, 5>> held_counts;

  bool operator==(const CatalogBootSnapshot&) const = default;
};

// The live counters' record, captured with the snapshot.
using HeldCatalogStats = commands::CatalogStats;

// What this program holds of the snapshot, and its writers' turn; the library's handle keeps one.
struct HeldSnapshot {
  std::shared_mutex lock;  // guards the three below
  std::optional<HeldCatalogStats> held_stats;
  std::optional<CatalogBootSnapshot> snapshot;
  bool catalog_live = false;
  // One writer at a time in this program: the file, then the held state, in one order.
  std::mutex write_lock;
  // Where the library's start-up stands (see boot_library_machinery): not started, running,
  // complete; read without the lock.
  std::atomic<std::uint8_t> machinery{0};
};

// `catalog_boot_snapshot.json` beside the catalogue database.
std::filesystem::path snapshot_path();

// The file's text: pretty-printed, keys in the written order, no trailing newline.
std::string encode_snapshot(const CatalogBootSnapshot& snapshot);
// A repeated key, a missing required key or a value of the wrong kind makes the whole text
// unreadable; unknown keys are ignored. The version is not checked here.
Result<CatalogBootSnapshot> decode_snapshot(std::string_view text);

// Reads the file into the held state; true only when a snapshot with tiles was taken.
bool load_at_boot(HeldSnapshot& held);
std::optional<CatalogBootSnapshot> loaded_snapshot(HeldSnapshot& held);
bool is_catalog_live(HeldSnapshot& held);
void mark_catalog_live(HeldSnapshot& held);
// A held snapshot with at least one tile.
bool snapshot_paint_available(HeldSnapshot& held);
HeldCatalogStats held_stats_or_snapshot_counts(HeldSnapshot& held);

// Captures tiles, counts and version from `db` and replaces the file, then the held state. An
// empty catalogue writes a snapshot without tiles, so no gone album paints at the next boot. A
// file that already holds the same snapshot (its capture time aside) is left in place.
Result<CatalogBootSnapshot> write_snapshot_from_connection(HeldSnapshot& held, sqlite::Database& db);
// Skipped while a scan runs in any process; failures are only logged.
void try_write_snapshot_best_effort(local_core_adapter::LocalCoreHandle& core, std::string_view reason);
void refresh_held_snapshot_before_scan(HeldSnapshot& held);
void write_snapshot_after_scan_complete(HeldSnapshot& held);

// The held state back to its process-start value.
void reset_for_tests(HeldSnapshot& held);

// --- Answers from the held state -------------------------------------------------------------

// Compact JSON text of the refusal of an action that needs the live catalogue.
std::string provisional_catalog_action_error(HeldSnapshot& held, std::string_view action);
// Not live yet, and a snapshot paints the wall.
bool provisional_answers_apply(HeldSnapshot& held);
// Live, the snapshot `core` holds is there and a scan session is active.
bool held_answers_apply(local_core_adapter::LocalCoreHandle& core);

nlohmann::json build_get_albums_provisional_payload(HeldSnapshot& held, const contracts::LocalLibraryListParams& params);
nlohmann::json build_get_albums_held_snapshot_payload(HeldSnapshot& held,
                                                     const contracts::LocalLibraryListParams& params);
nlohmann::json build_get_stats_held_snapshot_payload(HeldSnapshot& held);
nlohmann::json build_get_version_held_snapshot_payload(HeldSnapshot& held);
nlohmann::json build_get_cover_stats_held_snapshot_payload(HeldSnapshot& held);
// Adds the provisional/updating/stale flags to a live album page; a non-object is returned as is.
nlohmann::json enrich_live_get_albums_payload(local_core_adapter::LocalCoreHandle& core, nlohmann::json page,
                                              std::int64_t live_catalog_version);

// One page of album objects from the tiles: skips `offset`, takes at most `limit`.
void append_tile_albums(const std::vector<SnapshotAlbumTile>& tiles, std::size_t offset, std::size_t limit,
                        bool provisional, nlohmann::json& out);

}  // namespace corvane::local_library::boot_catalog_snapshot
