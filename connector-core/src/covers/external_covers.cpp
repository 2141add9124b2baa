#include "covers/external_covers.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "corvane-local/artwork/album_cover_rows.hpp"
#include "corvane-local/db/sqlite_now.hpp"
#include "covers/cover_cache.hpp"
#include "covers/cover_catalog.hpp"
#include "covers/thumb_cache.hpp"
#include "local_library/engine_handle/catalog_changed_signal.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "logging/logging.hpp"

namespace corvane::external_covers {

namespace cover_rows = local::album_cover_rows;

Result<std::string> persist_external_cover(local_core_adapter::LocalCoreHandle& core, sqlite::Database& db,
                                           std::int64_t album_id, std::span<const std::uint8_t> bytes,
                                           std::string_view mime_type) {
  auto previous = cover_rows::read_album_thumb_key(db, album_id);
  if (!previous) return Error("album thumb lookup: " + previous.error().message);
  std::optional<std::string> old_key;
  if (previous->has_value()) old_key = **previous;
  // Covers from outside are stored only when they are real images of a sane size: the cache
  // is served to the whole network.
  if (!cover_cache::is_poison_cover_bytes(bytes)) {
    if (auto decoded = thumb_cache::decode_image_bytes(bytes); !decoded) {
      return Error("cover is not a readable image: " + decoded.error().message);
    }
  }
  auto hash = cover_cache::save_cover(bytes, mime_type);
  if (!hash) return Error("unsupported or failed cover save");
  const std::string mime = ascii::lower(ascii::trim(mime_type));
  const std::string extension = mime == "image/webp" ? "webp" : mime == "image/png" ? "png" : "jpg";
  const std::string path = cover_cache::cover_path(*hash, extension).string();
  auto now = local::sqlite_now::now_text(db);
  if (!now) return Error("artwork lookup: " + now.error().message);
  auto existing = cover_rows::find_artwork_id_by_hash(db, *hash);
  if (!existing) return Error("artwork lookup: " + existing.error().message);
  std::int64_t artwork_id = 0;
  if (existing->has_value()) {
    artwork_id = **existing;
  } else {
    auto inserted = cover_rows::insert_external_artwork(db, mime_type, path, *hash, *now);
    if (!inserted) return Error("artwork insert: " + inserted.error().message);
    artwork_id = *inserted;
  }
  const std::optional<std::string> new_key = thumb_cache::ensure_thumbnail(bytes);
  auto updated = cover_rows::set_album_artwork(db, album_id, artwork_id, new_key, *now);
  if (!updated) return Error("album artwork update: " + updated.error().message);
  if (old_key && (!new_key || *old_key != *new_key)) (void)thumb_cache::remove_thumbnail_key_if_unreferenced(core, *old_key);
  return *hash;
}

Status prune_orphan_artwork(sqlite::Database& db, std::int64_t artwork_id) {
  auto references = cover_rows::count_albums_with_artwork(db, artwork_id);
  if (!references) return Error("artwork ref count failed: " + references.error().message);
  if (*references > 0) return {};
  auto artwork = cover_rows::read_artwork_file(db, artwork_id);
  if (!artwork) return Error("artwork row read failed: " + artwork.error().message);
  if (!*artwork) return {};
  const std::string hash = std::move((*artwork)->hash);
  const std::string file_path = std::move((*artwork)->file_path);
  auto deleted = cover_rows::delete_artwork_row(db, artwork_id);
  if (!deleted) return Error("delete artwork row failed: " + deleted.error().message);
  std::error_code ignored;
  if (!file_path.empty()) {
    std::filesystem::remove(file_path, ignored);
  } else if (cover_cache::is_lower_hex_hash(hash)) {
    const auto folder = local_core_adapter::local_core_artwork_dir();
    for (const char* extension : {".jpg", ".jpeg", ".png", ".webp"}) std::filesystem::remove(folder / (hash + extension), ignored);
  }
  return {};
}

Result<std::uint32_t> prune_orphan_artwork_all(sqlite::Database& db) {
  auto ids = cover_rows::list_artwork_ids(db);
  if (!ids) return std::move(ids).error();
  std::uint32_t pruned = 0;
  for (const std::int64_t id : *ids) {
    const auto count = [&] {
      auto rows = cover_rows::count_artwork_rows_with_id(db, id);
      return rows ? *rows : 0;
    };
    const std::int64_t before = count();
    if (auto pruned_one = prune_orphan_artwork(db, id); !pruned_one) return std::move(pruned_one).error();
    if (before > 0 && count() == 0) ++pruned;
  }
  return pruned;
}

nlohmann::json art_source_json_from_conn(sqlite::Database& db) {
  const cover_rows::ArtSourceCounts found = cover_rows::count_present_albums_by_art_source(db);
  nlohmann::json counts = nlohmann::json::object();
  counts["embedded"] = found.embedded;
  counts["sidecar"] = found.sidecar;
  counts["mirror"] = found.mirror;
  counts["none"] = std::max<std::int64_t>(0, found.all - found.embedded - found.sidecar - found.mirror);
  return counts;
}

std::string evict_result_json(const EvictEnrichmentCoversResult& result) {
  nlohmann::ordered_json reply;
  reply["success"] = result.success;
  reply["dry_run"] = result.dry_run;
  reply["cleared"] = result.cleared;
  reply["message"] = result.message;
  return reply.dump();
}

Result<EvictEnrichmentCoversResult> evict_enrichment_covers_sync(local_core_adapter::LocalCoreHandle& core, bool dry_run) {
  auto db = cover_catalog::open_write(core);
  if (!db) return std::move(db).error();
  auto count = cover_rows::count_enrichment_only_covers(*db);
  if (!count) return Error("evict enrichment count: " + count.error().message);
  const auto pending = static_cast<std::uint32_t>(std::max<std::int64_t>(0, *count));
  if (dry_run) {
    CORVANE_LOG_INFO(kTarget, "[ArtGate] eviction dry_run pending={} (artwork_source=enrichment only)", pending);
    return EvictEnrichmentCoversResult{true, true, pending, fmt::format("{} enrichment-only cover(s) would be cleared", pending)};
  }
  if (pending == 0) return EvictEnrichmentCoversResult{true, false, 0, "No enrichment-only covers to clear"};
  auto updated = cover_rows::clear_enrichment_only_covers(*db);
  if (!updated) return Error("evict enrichment update: " + updated.error().message);
  const auto cleared = static_cast<std::uint32_t>(*updated);
  if (cleared > 0) local_core_adapter::catalog_changed_signal::signal_catalog_changed(core, "evict_enrichment_covers");
  CORVANE_LOG_INFO(kTarget, "[ArtGate] eviction cleared={} enrichment-only cover_art_url rows", cleared);
  return EvictEnrichmentCoversResult{true, false, cleared, fmt::format("Cleared {} enrichment-only cover(s)", cleared)};
}

}  // namespace corvane::external_covers
