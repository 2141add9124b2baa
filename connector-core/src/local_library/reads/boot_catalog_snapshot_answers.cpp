// Answers from the held boot snapshot: provisional pages before the catalogue is live, held
// pages and counters while a scan runs, and the mark-up of live pages.

#include <nlohmann/json.hpp>

#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/reads/boot_catalog_snapshot.hpp"
#include "local_library/scan_orchestration/scan_session.hpp"
#include "local_library/upkeep/album_identity_repair.hpp"
#include "local_library/upkeep/startup_windows_album_rekey.hpp"

namespace corvane::local_library::boot_catalog_snapshot {
namespace {

constexpr std::uint32_t kDefaultPageLimit = 200;

nlohmann::json tile_json(const SnapshotAlbumTile& tile, bool provisional) {
  nlohmann::json album;
  album["id"] = tile.id;
  album["album_key"] = tile.id;
  album["title"] = tile.title;
  album["artist_name"] = tile.artist_name;
  album["year"] = tile.year ? nlohmann::json(*tile.year) : nlohmann::json(nullptr);
  album["cover_art_thumb_hash"] =
      tile.cover_art_thumb_hash ? nlohmann::json(*tile.cover_art_thumb_hash) : nlohmann::json(nullptr);
  album["placeholder"] = tile.placeholder;
  album["provisional"] = provisional;
  if (!provisional) album["held_during_scan"] = true;
  album["version_count"] = 1;
  album["versions"] = nlohmann::json::array();
  return album;
}

nlohmann::json snapshot_page(HeldSnapshot& held, const contracts::LocalLibraryListParams& params, bool provisional) {
  const CatalogBootSnapshot snapshot = loaded_snapshot(held).value_or(CatalogBootSnapshot{.version = 1,
                                                                                     .captured_at = "",
                                                                                     .album_count = 0,
                                                                                     .catalog_version = 0,
                                                                                     .last_scan_complete_at = {},
                                                                                     .albums = {},
                                                                                     .change_mark = {},
                                                                                     .held_counts = {}});
  const std::size_t offset = params.offset.value_or(0);
  const std::size_t limit = params.limit ? std::max<std::uint32_t>(*params.limit, 1) : kDefaultPageLimit;
  nlohmann::json albums = nlohmann::json::array();
  append_tile_albums(snapshot.albums, offset, limit, provisional, albums);
  const std::uint64_t total = std::max<std::uint64_t>(snapshot.albums.size(), snapshot.album_count);
  nlohmann::json page;
  page["albums"] = albums;
  page["items"] = std::move(albums);
  page["total"] = total;
  page["total_count"] = total;
  page["version"] = snapshot.catalog_version;
  page["provisional"] = provisional;
  if (!provisional) page["held_during_scan"] = true;
  page["updating"] = true;
  page["snapshot_stale"] = false;
  page["catalog_live"] = !provisional;
  page["snapshot_captured_at"] = snapshot.captured_at;
  page["snapshot_album_count"] = snapshot.album_count;
  return page;
}

}  // namespace

void append_tile_albums(const std::vector<SnapshotAlbumTile>& tiles, std::size_t offset, std::size_t limit,
                        bool provisional, nlohmann::json& out) {
  for (std::size_t index = offset; index < tiles.size() && index - offset < limit; ++index) {
    out.push_back(tile_json(tiles[index], provisional));
  }
}

std::string provisional_catalog_action_error(HeldSnapshot& held, std::string_view action) {
  nlohmann::json error;
  error["code"] = "provisional_catalog_action_blocked";
  error["message"] = "Library is still updating \u2014 " + std::string(action) +
                     " is unavailable until the live catalog is ready";
  error["provisional"] = true;
  error["catalog_live"] = is_catalog_live(held);
  return error.dump();
}

bool provisional_answers_apply(HeldSnapshot& held) { return snapshot_paint_available(held) && !is_catalog_live(held); }

bool held_answers_apply(local_core_adapter::LocalCoreHandle& core) {
  HeldSnapshot& held = core.boot_snapshot;
  return is_catalog_live(held) && snapshot_paint_available(held) && scan_session::library_scan_session_active(core);
}

nlohmann::json build_get_albums_provisional_payload(HeldSnapshot& held, const contracts::LocalLibraryListParams& params) {
  return snapshot_page(held, params, true);
}

nlohmann::json build_get_albums_held_snapshot_payload(HeldSnapshot& held,
                                                     const contracts::LocalLibraryListParams& params) {
  return snapshot_page(held, params, false);
}

nlohmann::json build_get_stats_held_snapshot_payload(HeldSnapshot& held) {
  const auto snapshot = loaded_snapshot(held);
  const HeldCatalogStats counts = held_stats_or_snapshot_counts(held);
  nlohmann::json stats = commands::to_json(counts);
  stats["success"] = true;
  stats["by_format"] = nlohmann::json::array();
  stats["formats"] = nlohmann::json::object();
  stats["held_during_scan"] = true;
  stats["updating"] = true;
  stats["catalog_live"] = is_catalog_live(held);
  stats["provisional"] = false;
  stats["version"] = snapshot ? snapshot->catalog_version : 0;
  stats["snapshot_captured_at"] = snapshot ? nlohmann::json(snapshot->captured_at) : nlohmann::json(nullptr);
  stats["snapshot_album_count"] = snapshot ? nlohmann::json(snapshot->album_count) : nlohmann::json(nullptr);
  return stats;
}

nlohmann::json build_get_version_held_snapshot_payload(HeldSnapshot& held) {
  const auto snapshot = loaded_snapshot(held);
  return nlohmann::json{{"version", snapshot ? snapshot->catalog_version : 0},
                        {"held_during_scan", true},
                        {"updating", true}};
}

nlohmann::json build_get_cover_stats_held_snapshot_payload(HeldSnapshot& held) {
  const HeldCatalogStats counts = held_stats_or_snapshot_counts(held);
  return nlohmann::json{{"total", counts.albums},        {"with_cover", counts.albums},
                        {"without_cover", 0},            {"held_during_scan", true},
                        {"updating", true},              {"catalog_live", is_catalog_live(held)}};
}

nlohmann::json enrich_live_get_albums_payload(local_core_adapter::LocalCoreHandle& core, nlohmann::json page,
                                              std::int64_t live_catalog_version) {
  namespace repair = album_identity_repair_progress;
  HeldSnapshot& held = core.boot_snapshot;
  const auto snapshot = loaded_snapshot(held);
  const bool scanning = scan_session::library_scan_session_active(core);
  const bool repairing = core.identity_repair.active.load();
  const bool stale = snapshot && live_catalog_version > snapshot->catalog_version;
  if (!page.is_object()) return page;
  page["provisional"] = false;
  page["updating"] = scanning || repairing || stale;
  page["maintenanceAvailable"] = true;
  page["snapshot_stale"] = stale;
  page["catalog_live"] = true;
  repair::apply_identity_repair_fields(core.identity_repair, page);
  if (snapshot) page["snapshot_captured_at"] = snapshot->captured_at;
  return page;
}

}  // namespace corvane::local_library::boot_catalog_snapshot
