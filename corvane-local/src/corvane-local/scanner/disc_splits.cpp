#include "corvane-local/scanner/disc_splits.hpp"

#include <limits>

#include "corvane-local/clock_text.hpp"
#include "corvane-local/db/sql_util.hpp"
#include "corvane-local/identity/identity.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "corvane-local/scanner/compilations.hpp"
#include "corvane-local/scanner/tags/album_rows.hpp"

namespace corvane::local::scanner::disc_splits {
namespace {

Result<std::vector<std::int64_t>> find_overlap_album_ids(
    sqlite::Database& db, const std::optional<std::vector<std::int64_t>>& scope) {
  std::string text =
      "SELECT DISTINCT t1.album_id FROM tracks t1 WHERE t1.status = 'present' "
      "AND t1.album_id IS NOT NULL AND t1.disc_number IS NOT NULL AND EXISTS ("
      "SELECT 1 FROM tracks t2 WHERE t2.album_id = t1.album_id AND t2.status = 'present' "
      "AND t2.disc_number IS NOT NULL AND t2.disc_number > t1.disc_number "
      "AND t2.track_number = t1.track_number)";
  if (scope) text += " AND t1.album_id IN (" + sql::placeholders(scope->size()) + ")";
  auto statement = db.prepare(text);
  if (!statement) return std::move(statement).error();
  if (scope) {
    if (auto bound = sql::bind_ids(*statement, 0, *scope); !bound) return std::move(bound).error();
  }
  return sql::collect<std::int64_t>(
      *statement, [](const sqlite::Statement& s) -> Result<std::int64_t> { return s.get<std::int64_t>(0); });
}

Result<std::optional<AlbumRow>> load_album(sqlite::Database& db, std::int64_t album_id) {
  auto statement = db.prepare(
      "SELECT id, title, album_artist_id, artwork_id, cover_art_thumb_hash FROM albums WHERE id = ?1");
  if (!statement) return std::move(statement).error();
  if (auto bound = statement->bind_all(album_id); !bound) return std::move(bound).error();
  auto has_row = statement->step();
  if (!has_row) return std::move(has_row).error();
  if (!*has_row) return std::optional<AlbumRow>();
  AlbumRow row;
  if (auto read = statement->read_all(row.id, row.title, row.album_artist_id, row.artwork_id,
                                      row.cover_art_thumb_hash);
      !read) {
    return std::move(read).error();
  }
  return std::optional<AlbumRow>(std::move(row));
}

Result<bool> album_is_various_artists(sqlite::Database& db, const AlbumRow& album) {
  if (!album.album_artist_id) return false;
  auto name = db.query_optional<std::string>("SELECT name FROM artists WHERE id = ?1",
                                             *album.album_artist_id);
  if (!name) return std::move(name).error();
  return name->has_value() && compilations::is_various_artists(**name);
}

Result<std::vector<std::int64_t>> distinct_disc_numbers(sqlite::Database& db, std::int64_t album_id) {
  auto statement = db.prepare(
      "SELECT DISTINCT disc_number FROM tracks WHERE album_id = ?1 AND status = 'present' "
      "AND disc_number IS NOT NULL ORDER BY disc_number");
  if (!statement) return std::move(statement).error();
  if (auto bound = statement->bind_all(album_id); !bound) return std::move(bound).error();
  return sql::collect<std::int64_t>(
      *statement, [](const sqlite::Statement& s) -> Result<std::int64_t> { return s.get<std::int64_t>(0); });
}

Result<bool> has_overlapping_track_numbers(sqlite::Database& db, std::int64_t album_id) {
  auto pairs = db.query_one<std::int64_t>(
      "SELECT COUNT(*) FROM tracks t1 JOIN tracks t2 ON t2.album_id = t1.album_id "
      "WHERE t1.album_id = ?1 AND t1.status = 'present' AND t2.status = 'present' "
      "AND t1.disc_number IS NOT NULL AND t2.disc_number IS NOT NULL "
      "AND t2.disc_number > t1.disc_number AND t2.track_number = t1.track_number",
      album_id);
  if (!pairs) return std::move(pairs).error();
  return *pairs >= 1;
}

Result<std::string> disc_album_key(sqlite::Database& db, const AlbumRow& source,
                                   std::int64_t disc_number) {
  auto is_dsd = identity::album_media_class_from_tracks(db, source.id);
  if (!is_dsd) return std::move(is_dsd).error();
  auto token = identity::load_album_folder_token(db, source.id);
  if (!token) return std::move(token).error();
  return identity::canonical_album_identity_key(disc_album_title(source.title, disc_number),
                                                source.album_artist_id, disc_number, *is_dsd,
                                                *token);
}

}  // namespace

std::string disc_album_title(std::string_view source_title, std::int64_t disc_number) {
  if (disc_number <= 1) return std::string(source_title);
  const std::string suffix = " (Disc " + std::to_string(disc_number) + ")";
  if (source_title.ends_with(suffix)) return std::string(source_title);
  return std::string(source_title) + suffix;
}

Result<std::optional<std::int64_t>> find_disc_album_id(sqlite::Database& db, const AlbumRow& source,
                                                       std::int64_t disc_number) {
  auto key = disc_album_key(db, source, disc_number);
  if (!key) return std::move(key).error();
  auto by_key =
      db.query_optional<std::int64_t>("SELECT id FROM albums WHERE identity_key = ?1 LIMIT 1", *key);
  if (!by_key) return std::move(by_key).error();
  if (*by_key) return *by_key;
  return db.query_optional<std::int64_t>(
      "SELECT id FROM albums WHERE title = ?1 AND album_artist_id IS ?2 LIMIT 1",
      disc_album_title(source.title, disc_number), source.album_artist_id);
}

Result<std::int64_t> ensure_disc_album(sqlite::Database& db, const AlbumRow& source,
                                       std::int64_t disc_number, std::string_view now) {
  auto found = find_disc_album_id(db, source, disc_number);
  if (!found) return std::move(found).error();
  if (*found) return **found;
  auto key = disc_album_key(db, source, disc_number);
  if (!key) return std::move(key).error();
  auto inserted = db.execute(
      "INSERT INTO albums(title, sort_title, album_artist_id, artwork_id, cover_art_thumb_hash, "
      "identity_key, created_at, updated_at) VALUES (?1, ?1, ?2, ?3, ?4, ?5, ?6, ?6)",
      disc_album_title(source.title, disc_number), source.album_artist_id, source.artwork_id,
      source.cover_art_thumb_hash, *key, now);
  if (!inserted) return std::move(inserted).error();
  const std::int64_t created = db.last_insert_rowid();
  if (source.album_artist_id) {
    if (auto s = without_value(db.execute("INSERT OR IGNORE INTO album_artists(album_id, artist_id, role) "
                                "VALUES (?1, ?2, 'primary')",
                                created, *source.album_artist_id));
        !s) {
      return std::move(s).error();
    }
  }
  return created;
}

Status move_disc_tracks(sqlite::Database& db, std::int64_t source_album_id,
                        std::int64_t target_album_id, std::int64_t disc_number, std::string_view now) {
  return without_value(db.execute(
      "UPDATE tracks SET album_id = ?2, updated_at = ?4 WHERE album_id = ?1 AND disc_number = ?3 "
      "AND status = 'present' AND COALESCE(user_edited, 0) = 0",
      source_album_id, target_album_id, disc_number, now));
}

Status inherit_split_album_artist(sqlite::Database& db,
                                  std::optional<std::int64_t> source_album_artist_id,
                                  std::int64_t target_album_id, std::string_view now) {
  if (!source_album_artist_id) return {};
  const std::int64_t artist = *source_album_artist_id;
  auto name = db.query_optional<std::string>("SELECT name FROM artists WHERE id = ?1", artist);
  if (!name) return std::move(name).error();
  if (!*name || compilations::is_various_artists(**name)) return {};
  auto target_name = db.query_optional<std::optional<std::string>>(
      "SELECT r.name FROM albums a LEFT JOIN artists r ON r.id = a.album_artist_id WHERE a.id = ?1",
      target_album_id);
  if (!target_name) return std::move(target_name).error();
  const bool takes_artist = !*target_name || !**target_name ||
                            compilations::is_various_artists(***target_name);
  if (!takes_artist) return {};
  if (auto s = without_value(db.execute("UPDATE albums SET album_artist_id = ?2, updated_at = ?3 WHERE id = ?1",
                              target_album_id, artist, now));
      !s) {
    return s;
  }
  return without_value(db.execute(
      "INSERT OR IGNORE INTO album_artists(album_id, artist_id, role) VALUES (?1, ?2, 'primary')",
      target_album_id, artist));
}

Status inherit_split_artwork(sqlite::Database& db, std::int64_t source_album_id,
                             std::int64_t target_album_id, std::string_view now) {
  auto statement = db.prepare("SELECT artwork_id, cover_art_thumb_hash FROM albums WHERE id = ?1");
  if (!statement) return std::move(statement).error();
  if (auto bound = statement->bind_all(source_album_id); !bound) return std::move(bound).error();
  auto has_row = statement->step();
  if (!has_row) return std::move(has_row).error();
  if (!*has_row) return {};
  const auto artwork = statement->get<std::optional<std::int64_t>>(0);
  const auto thumb = statement->get<std::optional<std::string>>(1);
  statement = sqlite::Statement();
  if (!artwork && !thumb) return {};
  bool local_art = false;
  if (artwork) {
    auto source = db.query_optional<bool>(
        "SELECT source IN ('embedded', 'folder') FROM artwork WHERE id = ?1", *artwork);
    local_art = source && *source && **source;
  }
  return without_value(db.execute(
      "UPDATE albums SET artwork_id = COALESCE(?2, artwork_id), "
      "cover_art_thumb_hash = COALESCE(?3, cover_art_thumb_hash), "
      "cover_art_url = CASE WHEN ?4 = 1 THEN NULL ELSE cover_art_url END, updated_at = ?5 "
      "WHERE id = ?1",
      target_album_id, artwork, thumb, local_art ? 1 : 0, now));
}

Result<std::uint32_t> split_multi_disc_albums_scoped(
    sqlite::Database& db, const std::optional<std::vector<std::int64_t>>& scope) {
  if (scope && scope->empty()) return 0u;
  const std::string now = catalogue_now_text();
  auto candidates = find_overlap_album_ids(db, scope);
  if (!candidates) return std::move(candidates).error();
  std::uint32_t split = 0;
  for (std::int64_t album_id : *candidates) {
    auto album = load_album(db, album_id);
    if (!album) return std::move(album).error();
    if (!*album) continue;
    const AlbumRow& source = **album;
    auto various = album_is_various_artists(db, source);
    if (!various) return std::move(various).error();
    if (*various) continue;
    auto discs = distinct_disc_numbers(db, album_id);
    if (!discs) return std::move(discs).error();
    if (discs->size() < 2) continue;
    auto overlapping = has_overlapping_track_numbers(db, album_id);
    if (!overlapping) return std::move(overlapping).error();
    if (!*overlapping) continue;
    for (std::size_t i = 1; i < discs->size(); ++i) {
      const std::int64_t disc = (*discs)[i];
      auto target = ensure_disc_album(db, source, disc, now);
      if (!target) return std::move(target).error();
      if (auto s = move_disc_tracks(db, album_id, *target, disc, now); !s) return std::move(s).error();
      if (auto s = inherit_split_album_artist(db, source.album_artist_id, *target, now); !s) {
        return std::move(s).error();
      }
      if (auto s = inherit_split_artwork(db, album_id, *target, now); !s) return std::move(s).error();
    }
    if (auto s = tags::recompute_album_counts(db, album_id, now); !s) return std::move(s).error();
    for (std::size_t i = 1; i < discs->size(); ++i) {
      auto target = find_disc_album_id(db, source, (*discs)[i]);
      if (!target) return std::move(target).error();
      if (!*target) continue;
      if (auto s = tags::recompute_album_counts(db, **target, now); !s) return std::move(s).error();
    }
    if (split < std::numeric_limits<std::uint32_t>::max()) ++split;
  }
  return split;
}

}  // namespace corvane::local::scanner::disc_splits
