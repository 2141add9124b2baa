#include "local_library/commands/catalog_edits.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "corvane-local/artwork/cover_counts.hpp"
#include "corvane-local/catalog/catalog_lookups.hpp"
#include "corvane-local/edits/catalog_deletes.hpp"
#include "corvane-local/edits/track_genres.hpp"
#include "corvane-local/jobs/scan_job_rows.hpp"
#include "corvane-local/scan_skips/skip_rows.hpp"
#include "covers/external_covers.hpp"
#include "lib/icu/unicode_text.hpp"
#include "local_library/commands/library_reads.hpp"
#include "local_library/writes/change_log.hpp"

namespace corvane::local_library::commands {
namespace {

using ordered = nlohmann::ordered_json;

Result<std::int64_t> changed_or_failure(Result<std::int64_t> changed, std::string_view failure) {
  if (!changed) return Error(std::string(failure) + changed.error().message);
  return *changed;
}

// Both prunes: stable ids of the orphans first (so their change rows carry an empty id), then
// the orphans, in one transaction.
template <typename DeleteStableIds, typename DeleteRows>
Result<std::int64_t> prune_in_transaction(sqlite::Database& db, std::string_view what, DeleteStableIds delete_stable_ids,
                                          DeleteRows delete_rows, std::string_view rows_failure) {
  const std::string prefix = "prune orphan " + std::string(what) + " ";
  if (auto begun = db.exec("BEGIN"); !begun) return Error(prefix + "tx begin failed: " + begun.error().message);
  auto rollback = [&] { (void)db.exec("ROLLBACK"); };
  if (auto ids = delete_stable_ids(); !ids) {
    rollback();
    return Error("prune orphan " + std::string(what == "albums" ? "album" : "artist") +
                 " stable_ids failed: " + ids.error().message);
  }
  auto deleted = delete_rows();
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
  namespace deletes = local::catalog_deletes;
  const bool remove = mode == AlbumRemoval::Remove;
  RemoveAlbumResult result;
  result.album_id = std::string(album_id);

  auto artwork = local::catalog_lookups::album_artwork_id(db, album_row_id);
  if (!artwork) return Error("album artwork_id read failed: " + artwork.error().message);
  if (!*artwork) return Error("album not found for id '" + std::string(album_id) + "'");
  const std::optional<std::int64_t> artwork_id = **artwork;

  auto file_ids = local::catalog_lookups::file_ids_of_album(
      db, album_row_id, {"prepare album file ids failed: ", "query album file ids failed: "});
  if (!file_ids) return std::move(file_ids).error();

  if (remove) {
    const bool has_skips = table_exists(db, "scan_skips");
    for (std::int64_t file_id : *file_ids) {
      auto cleared = changed_or_failure(local::jobs::delete_scan_jobs_of_file(db, file_id),
                                        "clear scan_jobs for file " + std::to_string(file_id) + " failed: ");
      if (!cleared) return std::move(cleared).error();
      result.scan_jobs_cleared += *cleared;
      if (has_skips) (void)local::scan_skips::delete_skips_of_file(db, file_id);
    }
  }
  if (table_exists(db, "track_artists")) {
    auto links = changed_or_failure(deletes::delete_track_artists_of_album(db, album_row_id),
                                    "delete track_artists failed: ");
    if (!links) return std::move(links).error();
  }
  if (remove) {
    auto ids = changed_or_failure(deletes::delete_track_stable_ids_of_album(db, album_row_id),
                                  "delete track stable_ids failed: ");
    if (!ids) return std::move(ids).error();
  }
  auto tracks = changed_or_failure(deletes::delete_tracks_of_album(db, album_row_id), "delete album tracks failed: ");
  if (!tracks) return std::move(tracks).error();
  result.tracks_deleted = *tracks;

  for (std::int64_t file_id : *file_ids) {
    auto users = local::catalog_lookups::count_tracks_of_file(db, file_id);
    if (users && *users > 0) continue;
    auto files = changed_or_failure(deletes::delete_file_row(db, file_id),
                                    "delete file row " + std::to_string(file_id) + " failed: ");
    if (files) {
      result.files_deleted += *files;
    } else if (remove) {
      return std::move(files).error();
    }
    // Deleting the album goes on past a file row it could not delete: stopping here would
    // leave the album row behind without its tracks, while the row left over is only a file
    // no track uses.
  }

  auto album = changed_or_failure(deletes::delete_album_row(db, album_row_id), "delete album failed: ");
  if (!album) return std::move(album).error();
  (void)db.execute("DELETE FROM stable_ids WHERE entity_type = 'album' AND row_id = ?1", album_row_id);

  if (artwork_id) {
    namespace covers = local::artwork::cover_counts;
    auto before = covers::count_artwork_rows(db, *artwork_id);
    if (auto pruned = external_covers::prune_orphan_artwork(db, *artwork_id); !pruned) return std::move(pruned).error();
    auto after = covers::count_artwork_rows(db, *artwork_id);
    result.artwork_pruned = before && *before > 0 && (!after || *after == 0) ? 1 : 0;
  }
  if (auto artists = prune_orphan_artists(db); !artists) return std::move(artists).error();
  auto version = catalog_version(db);
  if (!version) return std::move(version).error();
  result.catalog_version = *version;
  return result;
}

Result<std::int64_t> prune_orphan_albums(sqlite::Database& db) {
  return prune_in_transaction(
      db, "albums", [&] { return local::catalog_deletes::delete_orphan_album_stable_ids(db); },
      [&] { return local::catalog_deletes::delete_orphan_albums(db); }, "prune orphan albums failed: ");
}

Result<std::int64_t> prune_orphan_artists(sqlite::Database& db) {
  const bool track_credits_exist = table_exists(db, "track_artists");
  return prune_in_transaction(
      db, "artists", [&] { return local::catalog_deletes::delete_orphan_artist_stable_ids(db, track_credits_exist); },
      [&] { return local::catalog_deletes::delete_orphan_artists(db, track_credits_exist); },
      "prune orphan artists failed: ");
}

Status set_album_genre(sqlite::Database& db, std::int64_t album_row_id, std::string_view genre) {
  namespace genres = local::track_genres;
  if (!table_exists(db, "genres") || !table_exists(db, "track_genres")) return {};
  const std::vector<std::string> names = genre_names(genre);
  if (names.empty()) return {};
  auto tracks = local::catalog_lookups::track_ids_of_album(db, album_row_id,
                                                           {"prepare tracks for genre: ", "query tracks for genre: "});
  if (!tracks) return std::move(tracks).error();
  for (std::int64_t track_id : *tracks) {
    if (auto cleared = genres::clear_track_genres(db, track_id); !cleared) {
      return Error("clear track genres: " + cleared.error().message);
    }
    for (const std::string& name : names) {
      if (auto inserted = genres::insert_genre_name(db, name); !inserted) {
        return Error("insert genre: " + inserted.error().message);
      }
      auto genre_id = genres::genre_id_by_name(db, name);
      if (!genre_id) return Error("lookup genre: " + genre_id.error().message);
      if (auto linked = genres::link_track_genre(db, track_id, *genre_id); !linked) {
        return Error("link track genre: " + linked.error().message);
      }
    }
  }
  return {};
}

Result<bool> entity_row_exists(sqlite::Database& db, std::string_view entity, std::int64_t row_id) {
  using local::catalog_lookups::CatalogEntity;
  CatalogEntity kind;
  if (entity == "album") {
    kind = CatalogEntity::Album;
  } else if (entity == "track") {
    kind = CatalogEntity::Track;
  } else if (entity == "artist") {
    kind = CatalogEntity::Artist;
  } else {
    return false;
  }
  auto found = local::catalog_lookups::catalog_row_exists(db, kind, row_id);
  if (!found) return Error("entity existence check failed: " + found.error().message);
  return *found;
}

Result<std::vector<std::int64_t>> file_ids_under_source_prefix(sqlite::Database& db, std::string_view source_path) {
  std::string_view trimmed = icu::trim_white_space(source_path);
  if (trimmed.empty()) return Error("source path is empty");
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  auto ids = local::catalog_lookups::file_ids_under_folder(
      db, trimmed == "/" ? std::string_view("") : trimmed,
      {"prepare files under source failed: ", "query files under source failed: "});
  if (!ids) return std::move(ids).error();
  std::sort(ids->begin(), ids->end());
  ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
  return ids;
}

Result<ClearSourceResult> clear_source_rows(sqlite::Database& db, std::string_view source_id,
                                            std::string_view source_path) {
  namespace deletes = local::catalog_deletes;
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
      auto links = changed_or_failure(deletes::delete_track_artists_of_file(db, file_id),
                                      "delete source track_artists failed: ");
      if (!links) return std::move(links).error();
    }
    auto tracks = changed_or_failure(deletes::delete_tracks_of_file(db, file_id), "delete source tracks failed: ");
    if (!tracks) return std::move(tracks).error();
    result.tracks_deleted += *tracks;
    auto files = changed_or_failure(deletes::delete_file_row(db, file_id), "delete source files failed: ");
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
