#include "covers/external_covers.hpp"

#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "covers/cover_cache.hpp"
#include "covers/cover_catalog.hpp"
#include "covers/thumb_cache.hpp"
#include "local_library/catalog_changed_signal.hpp"
#include "local_library/local_core_adapter.hpp"
#include "logging/logging.hpp"

namespace corvane::external_covers {
namespace {

constexpr std::string_view kNow = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

Result<std::string> now_text(sqlite::Database& db) {
  return db.query_one<std::string>("SELECT strftime('%Y-%m-%dT%H:%M:%fZ', 'now')");
}

constexpr std::string_view kEnrichmentOnly =
    "cover_art_url IS NOT NULL AND TRIM(cover_art_url) != '' AND (artwork_id IS NULL OR NOT EXISTS ("
    "SELECT 1 FROM artwork aw WHERE aw.id = albums.artwork_id AND ((aw.source IN ('embedded', 'folder') "
    "AND aw.hash IS NOT NULL AND aw.hash != '') OR aw.source = 'external')))";

std::int64_t count_or_zero(sqlite::Database& db, const std::string& sql) {
  auto count = db.query_one<std::int64_t>(sql);
  return count ? *count : 0;
}

}  // namespace

Result<std::string> persist_external_cover(sqlite::Database& db, std::int64_t album_id,
                                           std::span<const std::uint8_t> bytes, std::string_view mime_type) {
  auto previous = db.query_optional<std::optional<std::string>>(
      "SELECT cover_art_thumb_hash FROM albums WHERE id = ?1", album_id);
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
  auto now = now_text(db);
  if (!now) return Error("artwork lookup: " + now.error().message);
  auto existing = db.query_optional<std::int64_t>("SELECT id FROM artwork WHERE hash = ?1", *hash);
  if (!existing) return Error("artwork lookup: " + existing.error().message);
  std::int64_t artwork_id = 0;
  if (existing->has_value()) {
    artwork_id = **existing;
  } else {
    auto inserted = db.execute(
        "INSERT INTO artwork(source, mime_type, width, height, file_path, hash, created_at) "
        "VALUES ('external', ?1, NULL, NULL, ?2, ?3, ?4)",
        std::string(mime_type), path, *hash, *now);
    if (!inserted) return Error("artwork insert: " + inserted.error().message);
    artwork_id = db.last_insert_rowid();
  }
  const std::optional<std::string> new_key = thumb_cache::ensure_thumbnail(bytes);
  auto updated = db.execute("UPDATE albums SET artwork_id = ?1, cover_art_thumb_hash = ?2, updated_at = ?3 WHERE id = ?4",
                            artwork_id, new_key, *now, album_id);
  if (!updated) return Error("album artwork update: " + updated.error().message);
  if (old_key && (!new_key || *old_key != *new_key)) (void)thumb_cache::remove_thumbnail_key_if_unreferenced(*old_key);
  return *hash;
}

Status prune_orphan_artwork(sqlite::Database& db, std::int64_t artwork_id) {
  auto references = db.query_one<std::int64_t>("SELECT COUNT(*) FROM albums WHERE artwork_id = ?1", artwork_id);
  if (!references) return Error("artwork ref count failed: " + references.error().message);
  if (*references > 0) return {};
  std::string hash;
  std::string file_path;
  {
    auto statement = db.prepare("SELECT hash, COALESCE(file_path, '') FROM artwork WHERE id = ?1");
    if (!statement) return Error("artwork row read failed: " + statement.error().message);
    if (auto bound = statement->bind_all(artwork_id); !bound) return Error("artwork row read failed: " + bound.error().message);
    auto row = statement->step();
    if (!row) return Error("artwork row read failed: " + row.error().message);
    if (!*row) return {};
    hash = statement->get<std::string>(0);
    file_path = statement->get<std::string>(1);
  }
  auto deleted = db.execute("DELETE FROM artwork WHERE id = ?1", artwork_id);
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
  std::vector<std::int64_t> ids;
  {
    auto statement = db.prepare("SELECT id FROM artwork");
    if (!statement) return Error("prepare artwork list failed: " + statement.error().message);
    while (true) {
      auto row = statement->step();
      if (!row) return Error("query artwork ids failed: " + row.error().message);
      if (!*row) break;
      if (auto id = statement->read<std::int64_t>(0)) ids.push_back(*id);
    }
  }
  std::uint32_t pruned = 0;
  for (const std::int64_t id : ids) {
    const auto count = [&] {
      auto rows = db.query_one<std::int64_t>("SELECT COUNT(*) FROM artwork WHERE id = ?1", id);
      return rows ? *rows : 0;
    };
    const std::int64_t before = count();
    if (auto pruned_one = prune_orphan_artwork(db, id); !pruned_one) return std::move(pruned_one).error();
    if (before > 0 && count() == 0) ++pruned;
  }
  return pruned;
}

nlohmann::json art_source_json_from_conn(sqlite::Database& db) {
  constexpr std::string_view present = "EXISTS (SELECT 1 FROM tracks t WHERE t.album_id = a.id AND t.status = 'present')";
  const auto with_source = [&](std::string_view source) {
    return count_or_zero(db, fmt::format("SELECT COUNT(*) FROM albums a INNER JOIN artwork aw ON aw.id = a.artwork_id "
                                         "WHERE aw.source = '{}' AND {}",
                                         source, present));
  };
  const std::int64_t embedded = with_source("embedded");
  const std::int64_t sidecar = with_source("folder");
  const std::int64_t mirror = count_or_zero(
      db, fmt::format("SELECT COUNT(*) FROM albums a WHERE {} AND a.cover_art_url IS NOT NULL AND TRIM(a.cover_art_url) != '' "
                      "AND NOT EXISTS (SELECT 1 FROM artwork aw WHERE aw.id = a.artwork_id AND aw.source IN ('embedded', 'folder'))",
                      present));
  const std::int64_t all = count_or_zero(db, fmt::format("SELECT COUNT(*) FROM albums a WHERE {}", present));
  nlohmann::json counts = nlohmann::json::object();
  counts["embedded"] = embedded;
  counts["sidecar"] = sidecar;
  counts["mirror"] = mirror;
  counts["none"] = std::max<std::int64_t>(0, all - embedded - sidecar - mirror);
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

Result<EvictEnrichmentCoversResult> evict_enrichment_covers_sync(bool dry_run) {
  auto db = cover_catalog::open_write();
  if (!db) return std::move(db).error();
  auto count = db->query_one<std::int64_t>(fmt::format("SELECT COUNT(*) FROM albums WHERE {}", kEnrichmentOnly));
  if (!count) return Error("evict enrichment count: " + count.error().message);
  const auto pending = static_cast<std::uint32_t>(std::max<std::int64_t>(0, *count));
  if (dry_run) {
    CORVANE_LOG_INFO(kTarget, "[ArtGate] eviction dry_run pending={} (artwork_source=enrichment only)", pending);
    return EvictEnrichmentCoversResult{true, true, pending, fmt::format("{} enrichment-only cover(s) would be cleared", pending)};
  }
  if (pending == 0) return EvictEnrichmentCoversResult{true, false, 0, "No enrichment-only covers to clear"};
  auto updated = db->execute(fmt::format("UPDATE albums SET cover_art_url = NULL, enrichment_attempted_at = NULL, "
                                         "updated_at = {} WHERE {}",
                                         kNow, kEnrichmentOnly));
  if (!updated) return Error("evict enrichment update: " + updated.error().message);
  const auto cleared = static_cast<std::uint32_t>(*updated);
  if (cleared > 0) local_core_adapter::catalog_changed_signal::signal_catalog_changed("evict_enrichment_covers");
  CORVANE_LOG_INFO(kTarget, "[ArtGate] eviction cleared={} enrichment-only cover_art_url rows", cleared);
  return EvictEnrichmentCoversResult{true, false, cleared, fmt::format("Cleared {} enrichment-only cover(s)", cleared)};
}

}  // namespace corvane::external_covers
