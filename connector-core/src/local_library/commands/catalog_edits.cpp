#include "local_library/commands/catalog_edits.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "covers/external_covers.hpp"
#include "lib/icu/unicode_text.hpp"
#include "local_library/change_log.hpp"
#include "local_library/commands/library_reads.hpp"

namespace corvane::local_library::commands {
namespace {

using ordered = nlohmann::ordered_json;

Result<std::vector<std::int64_t>> collect_ids(sqlite::Database& db, std::string_view sql, std::int64_t bound,
                                              std::string_view prepare_failure, std::string_view query_failure) {
  auto statement = db.prepare(sql);
  if (!statement) return Error(std::string(prepare_failure) + statement.error().message);
  if (auto bound_ok = statement->bind(1, bound); !bound_ok) {
    return Error(std::string(query_failure) + bound_ok.error().message);
  }
  std::vector<std::int64_t> ids;
  while (true) {
    auto row = statement->step();
    if (!row) return Error(std::string(query_failure) + row.error().message);
    if (!*row) break;
    ids.push_back(statement->get_int64(0));
  }
  return ids;
}

Result<std::int64_t> run_counted(sqlite::Database& db, std::string_view sql, std::int64_t bound, std::string_view failure) {
  auto changed = db.execute(sql, bound);
  if (!changed) return Error(std::string(failure) + changed.error().message);
  return *changed;
}

// Both prunes: stable ids of the orphans first (so their change rows carry an empty id), then
// the orphans, in one transaction.
Result<std::int64_t> prune_in_transaction(sqlite::Database& db, std::string_view what, std::string_view stable_ids_sql,
                                          std::string_view rows_sql, std::string_view rows_failure) {
  const std::string prefix = "prune orphan " + std::string(what) + " ";
  if (auto begun = db.exec("BEGIN"); !begun) return Error(prefix + "tx begin failed: " + begun.error().message);
  auto rollback = [&] { (void)db.exec("ROLLBACK"); };
  if (auto ids = db.execute(stable_ids_sql); !ids) {
    rollback();
    return Error("prune orphan " + std::string(what == "albums" ? "album" : "artist") +
                 " stable_ids failed: " + ids.error().message);
  }
  auto deleted = db.execute(rows_sql);
  if (!deleted) {
    rollback();
    return Error(std::string(rows_failure) + deleted.error().message);
  }
  if (auto committed = db.exec("COMMIT"); !committed) {
    rollback();
    return Error(prefix + "tx commit failed: " + committed.error().message);
  }
  return *deleted;
}

std::vector<std::string> genre_names(std::string_view text) {
  std::vector<std::string> names;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',' || text[i] == ';' || text[i] == '/') {
      std::string_view piece = icu::trim_white_space(text.substr(start, i - start));
      if (!piece.empty()) names.emplace_back(piece);
      start = i + 1;
    }
  }
  return names;
}

std::string like_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string to_json_text(const RemoveAlbumResult& r) {
  return ordered{{"albumId", r.album_id},          {"tracksDeleted", r.tracks_deleted},
                 {"filesDeleted", r.files_deleted}, {"scanJobsCleared", r.scan_jobs_cleared},
                 {"artworkPruned", r.artwork_pruned}, {"catalogVersion", r.catalog_version}}
      .dump();
}

std::string to_json_text(const DeleteAlbumResult& r) {
  return ordered{{"albumId", r.album_id},
                 {"tracksDeleted", r.tracks_deleted},
                 {"filesDeleted", r.files_deleted},
                 {"artworkPruned", r.artwork_pruned},
                 {"catalogVersion", r.catalog_version}}
      .dump();
}

std::string to_json_text(const UpdateAlbumResult& r) {
  ordered out{{"id", r.id}, {"fields_updated", r.fields_updated}, {"new_catalog_version", r.new_catalog_version}};
  out["cover_hash"] = r.cover_hash ? ordered(*r.cover_hash) : ordered(nullptr);
  return out.dump();
}

std::string to_json_text(const UpdateTrackResult& r) {
  return ordered{{"id", r.id}, {"fields_updated", r.fields_updated}, {"new_catalog_version", r.new_catalog_version}}
      .dump();
}

std::string to_json_text(const ClearSourceResult& r) {
  return ordered{{"sourceId", r.source_id},         {"albumsDeleted", r.albums_deleted},
                 {"tracksDeleted", r.tracks_deleted}, {"filesDeleted", r.files_deleted},
                 {"artistsDeleted", r.artists_deleted}, {"artworkDeleted", r.artwork_deleted},
                 {"catalogVersion", r.catalog_version}}
      .dump();
}

Result<RemoveAlbumResult> remove_album_rows(sqlite::Database& db, std::int64_t album_row_id, std::string_view album_id,
                                            AlbumRemoval mode) {
  const bool remove = mode == AlbumRemoval::Remove;
  RemoveAlbumResult result;
  result.album_id = std::string(album_id);

  auto artwork = db.query_optional<std::optional<std::int64_t>>("SELECT artwork_id FROM albums WHERE id = ?1",
                                                                album_row_id);
  if (!artwork) return Error("album artwork_id read failed: " + artwork.error().message);
  if (!*artwork) return Error("album not found for id '" + std::string(album_id) + "'");
  const std::optional<std::int64_t> artwork_id = **artwork;

  auto file_ids = collect_ids(db, "SELECT DISTINCT file_id FROM tracks WHERE album_id = ?1 AND file_id IS NOT NULL",
                              album_row_id, "prepare album file ids failed: ", "query album file ids failed: ");
  if (!file_ids) return std::move(file_ids).error();

  if (remove) {
    const bool has_skips = table_exists(db, "scan_skips");
    for (std::int64_t file_id : *file_ids) {
      auto cleared = run_counted(db, "DELETE FROM scan_jobs WHERE file_id = ?1", file_id,
                                 "clear scan_jobs for file " + std::to_string(file_id) + " failed: ");
      if (!cleared) return std::move(cleared).error();
      result.scan_jobs_cleared += *cleared;
      if (has_skips) {
        (void)db.execute(
            "DELETE FROM scan_skips WHERE file_path IN (SELECT absolute_path FROM files WHERE id = ?1 "
            "UNION SELECT path_key FROM files WHERE id = ?1)",
            file_id);
      }
    }
  }
  if (table_exists(db, "track_artists")) {
    auto links = run_counted(db, "DELETE FROM track_artists WHERE track_id IN (SELECT id FROM tracks WHERE album_id = ?1)",
                             album_row_id, "delete track_artists failed: ");
    if (!links) return std::move(links).error();
  }
  if (remove) {
    auto ids = run_counted(
        db, "DELETE FROM stable_ids WHERE entity_type = 'track' AND row_id IN (SELECT id FROM tracks WHERE album_id = ?1)",
        album_row_id, "delete track stable_ids failed: ");
    if (!ids) return std::move(ids).error();
  }
  auto tracks = run_counted(db, "DELETE FROM tracks WHERE album_id = ?1", album_row_id, "delete album tracks failed: ");
  if (!tracks) return std::move(tracks).error();
  result.tracks_deleted = *tracks;

  for (std::int64_t file_id : *file_ids) {
    auto users = db.query_one<std::int64_t>("SELECT COUNT(*) FROM tracks WHERE file_id = ?1", file_id);
    if (users && *users > 0) continue;
    auto files = run_counted(db, "DELETE FROM files WHERE id = ?1", file_id,
                             "delete file row " + std::to_string(file_id) + " failed: ");
    if (!files) return std::move(files).error();
    result.files_deleted += *files;
  }

  auto album = run_counted(db, "DELETE FROM albums WHERE id = ?1", album_row_id, "delete album failed: ");
  if (!album) return std::move(album).error();
  (void)db.execute("DELETE FROM stable_ids WHERE entity_type = 'album' AND row_id = ?1", album_row_id);

  if (artwork_id) {
    auto before = db.query_one<std::int64_t>("SELECT COUNT(*) FROM artwork WHERE id = ?1", *artwork_id);
    if (auto pruned = external_covers::prune_orphan_artwork(db, *artwork_id); !pruned) return std::move(pruned).error();
    auto after = db.query_one<std::int64_t>("SELECT COUNT(*) FROM artwork WHERE id = ?1", *artwork_id);
    result.artwork_pruned = before && *before > 0 && (!after || *after == 0) ? 1 : 0;
  }
  if (auto artists = prune_orphan_artists(db); !artists) return std::move(artists).error();
  auto version = catalog_version(db);
  if (!version) return std::move(version).error();
  result.catalog_version = *version;
  return result;
}

Result<std::int64_t> prune_orphan_albums(sqlite::Database& db) {
  constexpr std::string_view kOrphans =
      "SELECT id FROM albums WHERE id NOT IN (SELECT DISTINCT album_id FROM tracks WHERE album_id IS NOT NULL)";
  return prune_in_transaction(
      db, "albums", "DELETE FROM stable_ids WHERE entity_type = 'album' AND row_id IN (" + std::string(kOrphans) + ")",
      "DELETE FROM albums WHERE id NOT IN (SELECT DISTINCT album_id FROM tracks WHERE album_id IS NOT NULL)",
      "prune orphan albums failed: ");
}

Result<std::int64_t> prune_orphan_artists(sqlite::Database& db) {
  std::string condition =
      "id NOT IN (SELECT DISTINCT album_artist_id FROM albums WHERE album_artist_id IS NOT NULL)";
  if (table_exists(db, "track_artists")) {
    condition += " AND id NOT IN (SELECT DISTINCT artist_id FROM track_artists WHERE artist_id IS NOT NULL)";
  }
  return prune_in_transaction(
      db, "artists",
      "DELETE FROM stable_ids WHERE entity_type = 'artist' AND row_id IN (SELECT id FROM artists WHERE " + condition + ")",
      "DELETE FROM artists WHERE " + condition, "prune orphan artists failed: ");
}

Status set_album_genre(sqlite::Database& db, std::int64_t album_row_id, std::string_view genre) {
  if (!table_exists(db, "genres") || !table_exists(db, "track_genres")) return {};
  const std::vector<std::string> names = genre_names(genre);
  if (names.empty()) return {};
  auto tracks = collect_ids(db, "SELECT id FROM tracks WHERE album_id = ?1", album_row_id, "prepare tracks for genre: ",
                            "query tracks for genre: ");
  if (!tracks) return std::move(tracks).error();
  for (std::int64_t track_id : *tracks) {
    if (auto cleared = db.execute("DELETE FROM track_genres WHERE track_id = ?1", track_id); !cleared) {
      return Error("clear track genres: " + cleared.error().message);
    }
    for (const std::string& name : names) {
      if (auto inserted = db.execute("INSERT OR IGNORE INTO genres(name) VALUES (?1)", name); !inserted) {
        return Error("insert genre: " + inserted.error().message);
      }
      auto genre_id = db.query_one<std::int64_t>("SELECT id FROM genres WHERE name = ?1", name);
      if (!genre_id) return Error("lookup genre: " + genre_id.error().message);
      if (auto linked = db.execute("INSERT OR IGNORE INTO track_genres(track_id, genre_id) VALUES (?1, ?2)", track_id,
                                   *genre_id);
          !linked) {
        return Error("link track genre: " + linked.error().message);
      }
    }
  }
  return {};
}

Result<bool> entity_row_exists(sqlite::Database& db, std::string_view entity, std::int64_t row_id) {
  std::string_view sql;
  if (entity == "album") {
    sql = "SELECT 1 FROM albums WHERE id = ?1 LIMIT 1";
  } else if (entity == "track") {
    sql = "SELECT 1 FROM tracks WHERE id = ?1 LIMIT 1";
  } else if (entity == "artist") {
    sql = "SELECT 1 FROM artists WHERE id = ?1 LIMIT 1";
  } else {
    return false;
  }
  auto found = db.query_optional<std::int64_t>(sql, row_id);
  if (!found) return Error("entity existence check failed: " + found.error().message);
  return found->has_value();
}

Result<std::vector<std::int64_t>> file_ids_under_source_prefix(sqlite::Database& db, std::string_view source_path) {
  std::string_view trimmed = icu::trim_white_space(source_path);
  if (trimmed.empty()) return Error("source path is empty");
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  // The folder's own separator closes the prefix, so "Music" never matches "Music Archive".
  const std::string pattern = like_escaped(trimmed == "/" ? std::string_view("") : trimmed) + "/%";
  auto statement = db.prepare("SELECT id FROM files WHERE absolute_path LIKE ?1 ESCAPE '\\'");
  if (!statement) return Error("prepare files under source failed: " + statement.error().message);
  if (auto bound = statement->bind(1, pattern); !bound) {
    return Error("query files under source failed: " + bound.error().message);
  }
  std::vector<std::int64_t> ids;
  while (true) {
    auto row = statement->step();
    if (!row) return Error("query files under source failed: " + row.error().message);
    if (!*row) break;
    ids.push_back(statement->get_int64(0));
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

Result<ClearSourceResult> clear_source_rows(sqlite::Database& db, std::string_view source_id,
                                            std::string_view source_path) {
  ClearSourceResult result;
  result.source_id = std::string(source_id);
  auto file_ids = file_ids_under_source_prefix(db, source_path);
  if (!file_ids) return std::move(file_ids).error();
  if (file_ids->empty()) {
    auto version = catalog_version(db);
    if (!version) return std::move(version).error();
    result.catalog_version = *version;
    return result;
  }
  for (std::int64_t file_id : *file_ids) {
    if (table_exists(db, "track_artists")) {
      auto links = run_counted(db, "DELETE FROM track_artists WHERE track_id IN (SELECT id FROM tracks WHERE file_id = ?1)",
                               file_id, "delete source track_artists failed: ");
      if (!links) return std::move(links).error();
    }
    auto tracks = run_counted(db, "DELETE FROM tracks WHERE file_id = ?1", file_id, "delete source tracks failed: ");
    if (!tracks) return std::move(tracks).error();
    result.tracks_deleted += *tracks;
    auto files = run_counted(db, "DELETE FROM files WHERE id = ?1", file_id, "delete source files failed: ");
    if (!files) return std::move(files).error();
    result.files_deleted += *files;
  }
  auto albums = prune_orphan_albums(db);
  if (!albums) return std::move(albums).error();
  result.albums_deleted = *albums;
  auto artists = prune_orphan_artists(db);
  if (!artists) return std::move(artists).error();
  result.artists_deleted = *artists;
  auto artwork = external_covers::prune_orphan_artwork_all(db);
  if (!artwork) return std::move(artwork).error();
  result.artwork_deleted = *artwork;
  auto version = catalog_version(db);
  if (!version) return std::move(version).error();
  result.catalog_version = *version;
  return result;
}

}  // namespace corvane::local_library::commands
