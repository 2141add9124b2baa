// Per-disc album rows ("Live (Disc 2)") and their parent album row ("Live").

#include <optional>
#include <string>

#include "corvane-local/artwork/local_pass.hpp"
#include "corvane-local/artwork/repair.hpp"
#include "corvane-local/clock_text.hpp"
#include "common/tracing.hpp"
#include "corvane-local/db/migrate.hpp"
#include "corvane-local/identity/identity.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/scanner/compilations.hpp"

namespace corvane::local::artwork::repair {
namespace {

constexpr std::string_view kRepairSplitRowsTarget = "corvane_local::artwork";

struct ParentAlbumRow {
  std::int64_t id = 0;
  std::optional<std::int64_t> album_artist_id;
  std::optional<std::int64_t> artwork_id;
  std::optional<std::string> cover_art_thumb_hash;
  std::optional<std::string> album_artist_name;
};

Result<std::optional<ParentAlbumRow>> find_parent_album(const LocalLibrary& engine,
                                                        std::int64_t split_id,
                                                        const std::string& base_title) {
  auto read = engine.read_connection();
  auto statement = (*read).prepare(
      "SELECT a.id, a.album_artist_id, a.artwork_id, a.cover_art_thumb_hash, ar.name "
      "FROM albums a LEFT JOIN artists ar ON ar.id = a.album_artist_id "
      "WHERE a.id <> ?1 AND TRIM(a.title) = TRIM(?2) "
      "ORDER BY CASE WHEN ar.name IS NOT NULL AND LOWER(TRIM(ar.name)) NOT IN "
      "('various artists', 'va', 'various', 'v.a.', 'v/a') THEN 0 ELSE 1 END, "
      "COALESCE(a.track_count, 0) DESC, a.id ASC LIMIT 1");
  if (!statement) return std::move(statement).error();
  if (auto bound = statement->bind_all(split_id, base_title); !bound) return std::move(bound).error();
  auto row = statement->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<ParentAlbumRow>();
  ParentAlbumRow parent;
  if (auto columns = statement->read_all(parent.id, parent.album_artist_id, parent.artwork_id,
                                         parent.cover_art_thumb_hash, parent.album_artist_name);
      !columns) {
    return std::move(columns).error();
  }
  return std::optional<ParentAlbumRow>(std::move(parent));
}

Result<std::optional<std::string>> album_artist_name(const LocalLibrary& engine,
                                                     std::int64_t album_id) {
  auto read = engine.read_connection();
  auto name = (*read).query_optional<std::optional<std::string>>(
      "SELECT ar.name FROM albums a LEFT JOIN artists ar ON ar.id = a.album_artist_id "
      "WHERE a.id = ?1",
      album_id);
  if (!name) return std::move(name).error();
  return name->value_or(std::nullopt);
}

Result<std::optional<std::int64_t>> album_column_id(const LocalLibrary& engine,
                                                    std::string_view column, std::int64_t album_id) {
  auto read = engine.read_connection();
  auto id = (*read).query_optional<std::optional<std::int64_t>>(
      "SELECT " + std::string(column) + " FROM albums WHERE id = ?1", album_id);
  if (!id) return std::move(id).error();
  return id->value_or(std::nullopt);
}

// The parent's album artist replaces a missing or Various Artists artist on the split row.
Result<bool> should_relabel_split_artist(const LocalLibrary& engine, std::int64_t split_id,
                                         std::int64_t parent_id,
                                         std::optional<std::int64_t>& parent_artist_id) {
  auto split_name = album_artist_name(engine, split_id);
  if (!split_name) return std::move(split_name).error();
  auto parent_name = album_artist_name(engine, parent_id);
  if (!parent_name) return std::move(parent_name).error();
  auto parent_artist = album_column_id(engine, "album_artist_id", parent_id);
  if (!parent_artist) return std::move(parent_artist).error();
  parent_artist_id = *parent_artist;
  return parent_artist_id.has_value() && parent_name->has_value() &&
         !scanner::compilations::is_various_artists(**parent_name) &&
         (!split_name->has_value() || scanner::compilations::is_various_artists(**split_name));
}

Result<bool> parent_has_local_artwork(const LocalLibrary& engine, std::int64_t parent_id) {
  return album_has_local_artwork(engine, parent_id);
}

Result<bool> should_inherit_parent_artwork(const LocalLibrary& engine, std::int64_t split_id,
                                           std::int64_t parent_id) {
  auto parent_local = parent_has_local_artwork(engine, parent_id);
  if (!parent_local) return std::move(parent_local).error();
  if (!*parent_local) return false;
  auto parent_artwork = album_column_id(engine, "artwork_id", parent_id);
  if (!parent_artwork) return std::move(parent_artwork).error();
  auto split_artwork = album_column_id(engine, "artwork_id", split_id);
  if (!split_artwork) return std::move(split_artwork).error();
  bool split_has_cover_url = false;
  {
    auto read = engine.read_connection();
    auto url = (*read).query_optional<bool>(
        "SELECT cover_art_url IS NOT NULL AND TRIM(cover_art_url) <> '' FROM albums WHERE id = ?1",
        split_id);
    if (!url) return std::move(url).error();
    split_has_cover_url = url->value_or(false);
  }
  return parent_artwork->has_value() &&
         (!split_artwork->has_value() || *split_artwork != *parent_artwork || split_has_cover_url);
}

}  // namespace

Result<bool> clear_artist_portrait_cover_url(const LocalLibrary& engine, std::int64_t album_id,
                                             std::string_view now) {
  {
    auto read = engine.read_connection();
    auto url = (*read).query_optional<bool>(
        "SELECT cover_art_url IS NOT NULL AND TRIM(cover_art_url) <> '' FROM albums WHERE id = ?1",
        album_id);
    if (!url) return std::move(url).error();
    if (!url->value_or(false)) return false;
    // Artist portraits arrive with the enrichment's column; a catalogue without it holds none.
    auto has_portraits = db::migrate::column_exists(*read, "artists", "image_url");
    if (!has_portraits) return std::move(has_portraits).error();
    if (!*has_portraits) return false;
    auto is_portrait = (*read).query_one<bool>(
        "SELECT EXISTS (SELECT 1 FROM albums a JOIN artists ar "
        "ON ar.image_url IS NOT NULL AND TRIM(ar.image_url) <> '' "
        "AND TRIM(ar.image_url) = TRIM(a.cover_art_url) "
        "WHERE a.id = ?1 AND (ar.id = a.album_artist_id OR EXISTS ("
        "SELECT 1 FROM tracks t JOIN track_artists ta ON ta.track_id = t.id "
        "WHERE t.album_id = a.id AND t.status = 'present' AND ta.artist_id = ar.id)))",
        album_id);
    if (!is_portrait) return std::move(is_portrait).error();
    if (!*is_portrait) return false;
  }
  DbConnectionGuard write = engine.connection();
  auto cleared = write->execute(
      "UPDATE albums SET cover_art_url = NULL, updated_at = ?1 WHERE id = ?2", now, album_id);
  if (!cleared) return std::move(cleared).error();
  return true;
}

Result<SplitRowRepair> repair_split_album_rows(const LocalLibrary& engine) {
  SplitRowRepair result;
  const std::string now = catalogue_now_text();
  std::vector<std::int64_t> split_ids;
  {
    auto read = engine.read_connection();
    auto statement = (*read).prepare("SELECT id, title FROM albums");
    if (!statement) return std::move(statement).error();
    while (true) {
      auto row = statement->step();
      if (!row) return std::move(row).error();
      if (!*row) break;
      auto title = statement->read<std::string>(1);
      if (!title) return std::move(title).error();
      if (identity::parse_disc_album_suffix(*title)) split_ids.push_back(statement->get_int64(0));
    }
  }

  for (const std::int64_t split_id : split_ids) {
    std::string title;
    {
      auto read = engine.read_connection();
      auto read_title = (*read).query_one<std::string>("SELECT title FROM albums WHERE id = ?1", split_id);
      if (!read_title) return std::move(read_title).error();
      title = std::move(*read_title);
    }
    const auto suffix = identity::parse_disc_album_suffix(title);
    if (!suffix) continue;
    auto parent = find_parent_album(engine, split_id, suffix->first);
    if (!parent) return std::move(parent).error();

    if (!*parent) {
      auto cleared = clear_artist_portrait_cover_url(engine, split_id, now);
      if (!cleared) return std::move(cleared).error();
      if (*cleared) {
        ++result.artist_photo_covers_cleared;
        ++result.repaired;
      }
      continue;
    }

    std::optional<std::int64_t> parent_artist_id;
    auto relabel = should_relabel_split_artist(engine, split_id, (*parent)->id, parent_artist_id);
    if (!relabel) return std::move(relabel).error();
    if (*relabel) {
      DbConnectionGuard write = engine.connection();
      auto moved = write->execute(
          "UPDATE albums SET album_artist_id = ?1, updated_at = ?2 WHERE id = ?3", parent_artist_id,
          now, split_id);
      if (!moved) return std::move(moved).error();
      if (parent_artist_id) {
        auto credited = write->execute(
            "INSERT OR IGNORE INTO album_artists(album_id, artist_id, role) VALUES (?1, ?2, 'primary')",
            split_id, *parent_artist_id);
        if (!credited) return std::move(credited).error();
      }
      ++result.va_relabeled;
    }

    auto inherit = should_inherit_parent_artwork(engine, split_id, (*parent)->id);
    if (!inherit) return std::move(inherit).error();
    if (*inherit) {
      DbConnectionGuard write = engine.connection();
      auto inherited = write->execute(
          "UPDATE albums SET artwork_id = ?1, cover_art_thumb_hash = ?2, cover_art_url = NULL, "
          "updated_at = ?3 WHERE id = ?4",
          (*parent)->artwork_id, (*parent)->cover_art_thumb_hash, now, split_id);
      if (!inherited) return std::move(inherited).error();
      ++result.repaired;
      continue;
    }
    auto cleared = clear_artist_portrait_cover_url(engine, split_id, now);
    if (!cleared) return std::move(cleared).error();
    if (*cleared) {
      ++result.artist_photo_covers_cleared;
      ++result.repaired;
    } else if (*relabel) {
      ++result.repaired;
    }
  }

  tracing::emit(tracing::Level::Info, kRepairSplitRowsTarget,
                "[artwork] split-row repaired n=" + std::to_string(result.repaired) +
                    " artist_photo_covers_cleared=" +
                    std::to_string(result.artist_photo_covers_cleared) +
                    " va_relabeled=" + std::to_string(result.va_relabeled));
  return result;
}

}  // namespace corvane::local::artwork::repair
