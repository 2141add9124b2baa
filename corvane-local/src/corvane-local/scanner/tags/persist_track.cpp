#include "corvane-local/scanner/tags/persist_track.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "corvane-local/catalog/catalog_meta.hpp"
#include "corvane-local/edits/album_edits.hpp"
#include "corvane-local/clock_text.hpp"
#include "corvane-local/identity/identity.hpp"
#include "corvane-local/scanner/compilations.hpp"
#include "corvane-local/scanner/compilations_repair.hpp"
#include "corvane-local/scanner/tags/album_rows.hpp"
#include "corvane-local/scanner/tags/new_track_rows.hpp"
#include "corvane-local/scanner/tags/normalize.hpp"
#include "corvane-local/scanner/tags/row_blocks.hpp"
#include "corvane-local/scanner/walk_art_probe.hpp"
#include "corvane-local/scanner/walk_file_art.hpp"
#include "corvane-local/identity/stable_ids.hpp"

namespace corvane::local::scanner::tags {
namespace {

// Whether the tags alone settle it; nothing when the catalogue's albums of that title must be asked.
std::optional<bool> compilation_from_tags(const TrackTags& tags) {
  if (tags.is_compilation) return true;
  const std::optional<std::string> album_artist = tags.album_artist ? clean(std::string_view(*tags.album_artist)) : std::nullopt;
  if (album_artist) {
    if (compilations::is_various_artists(*album_artist)) return true;
    if (!tags.album_artist_is_synthetic) return false;
  }
  return std::nullopt;
}

// A folding fill's family whose albums of two artists were folded into one still reads as the
// compilation the catalogue would show (see `CompilationFold::files_as_compilation`).
bool fold_reads_compilation(const CompilationFold* fold, const std::string& album_title) {
  return fold != nullptr && fold->files_as_compilation(identity::compilation_merge_cluster_key(album_title));
}

Result<bool> decide_compilation(sqlite::Database& db, const TrackTags& tags, const std::string& album_title,
                                const CompilationFold* fold) {
  if (auto settled = compilation_from_tags(tags)) return *settled;
  if (fold_reads_compilation(fold, album_title)) return true;
  return compilations::title_indicates_compilation(db, album_title);
}

// The album refresh of `update_album_metadata`, held back until the batch ends. Applying a file's
// values over the ones held (a value the file lacks keeps the held one) gives the row the batch's
// single write what the files' writes one after another would have left.
void hold_album_metadata(MaterializeBatch& batch, std::int64_t album_id, std::string_view album_title,
                         const TrackTags& tags) {
  MaterializeBatch::AlbumRefresh& held = batch.album_refreshes[album_id];
  const auto take = [](auto& slot, auto value) {
    if (value) slot = std::move(value);
  };
  held.metadata = true;
  held.sort_title = resolve_album_sort_title(tags, album_title);
  take(held.year, album_year_from_tags(tags));
  take(held.date, album_display_date(tags));
  take(held.release_date, tags.original_date);
  take(held.musicbrainz_release_id, tags.musicbrainz_release_id);
  take(held.musicbrainz_release_group_id, tags.musicbrainz_release_group_id);
  take(held.replaygain_album_gain, tags.replaygain_album_gain);
  take(held.replaygain_album_peak, tags.replaygain_album_peak);
}

// `recompute_album_counts` with its write held back: the counts are read now, as each file's
// recount would read them.
Status hold_album_counts(sqlite::Database& db, MaterializeBatch& batch, std::int64_t album_id) {
  auto statement =
      db.prepare("SELECT COUNT(*), MAX(disc_number) FROM tracks WHERE album_id = ?1 AND status = 'present'");
  if (!statement) return std::move(statement).error();
  if (auto bound = statement->bind_all(album_id); !bound) return bound;
  auto has_row = statement->step();
  if (!has_row) return std::move(has_row).error();
  MaterializeBatch::AlbumRefresh& held = batch.album_refreshes[album_id];
  held.counts = true;
  held.track_count = *has_row ? statement->get<std::int64_t>(0) : 0;
  held.disc_count = *has_row ? statement->get<std::optional<std::int64_t>>(1) : std::nullopt;
  return {};
}

// An artist row is written once per batch: a later upsert of the same name would only set the
// same sort name again.
Result<std::int64_t> upsert_artist_once(sqlite::Database& db, MaterializeBatch& batch, std::string_view name,
                                        std::string_view now) {
  const std::string trimmed = clean(name).value_or(std::string());
  if (auto found = batch.artist_ids.find(trimmed); found != batch.artist_ids.end()) return found->second;
  auto id = upsert_artist(db, trimmed, now);
  if (!id) return id;
  batch.artist_ids.emplace(trimmed, *id);
  return id;
}

Result<std::int64_t> find_or_create_album(sqlite::Database& db, MaterializeBatch& batch, std::int64_t file_id,
                                          const TrackTags& tags, const std::string& album_title,
                                          std::int64_t artist_id, const std::string& now) {
  // No album the user edited, none to join: the batch creates none and edits none.
  if (!batch.any_user_edited_album) {
    auto any = db.query_one<bool>("SELECT EXISTS(SELECT 1 FROM albums WHERE COALESCE(user_edited, 0) = 1)");
    if (!any) return std::move(any).error();
    batch.any_user_edited_album = *any;
  }
  if (*batch.any_user_edited_album) {
    auto edited = album_edits::find_user_edited_album_for_ingest(db, file_id, album_title);
    if (!edited) return std::move(edited).error();
    if (*edited) {
      hold_album_metadata(batch, **edited, album_title, tags);
      return **edited;
    }
  }

  auto stored_path =
      db.query_optional<std::optional<std::string>>("SELECT absolute_path FROM files WHERE id = ?1", file_id);
  if (!stored_path) return std::move(stored_path).error();
  const std::optional<std::string> path = stored_path->value_or(std::nullopt);
  const std::string folder_token = path ? identity::album_folder_identity_token(*path) : std::string();
  const std::string identity_key = identity::canonical_album_identity_key(album_title, artist_id, tags.disc_number,
                                                                          tags.is_dsd, folder_token);

  auto by_key = db.query_optional<std::int64_t>("SELECT id FROM albums WHERE identity_key = ?1 LIMIT 1", identity_key);
  if (!by_key) return std::move(by_key).error();
  if (*by_key) {
    hold_album_metadata(batch, **by_key, album_title, tags);
    return **by_key;
  }

  auto keyless = db.query_optional<std::int64_t>(
      "SELECT id FROM albums "
      "WHERE title = ?1 AND album_artist_id = ?2 "
      "AND (identity_key IS NULL OR TRIM(identity_key) = '') "
      "LIMIT 1",
      album_title, artist_id);
  if (!keyless) return std::move(keyless).error();
  if (*keyless) {
    auto keyed = db.execute("UPDATE albums SET identity_key = ?2, updated_at = ?3 WHERE id = ?1", **keyless,
                            identity_key, now);
    if (!keyed) return std::move(keyed).error();
    hold_album_metadata(batch, **keyless, album_title, tags);
    return **keyless;
  }

  // A fill that folds compilations gives the album the id it keeps counting (see `CompilationFold`).
  const std::optional<std::int64_t> id =
      batch.fold != nullptr ? std::optional<std::int64_t>(batch.fold->next_album_id) : std::nullopt;
  auto inserted = db.execute(
      "INSERT INTO albums("
      "id, title, sort_title, album_artist_id, year, date, release_date, "
      "musicbrainz_release_id, musicbrainz_release_group_id, "
      "replaygain_album_gain, replaygain_album_peak, identity_key, created_at, updated_at"
      ") "
      "VALUES (?13, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12)",
      album_title, resolve_album_sort_title(tags, album_title), artist_id, album_year_from_tags(tags),
      album_display_date(tags), tags.original_date, tags.musicbrainz_release_id, tags.musicbrainz_release_group_id,
      tags.replaygain_album_gain, tags.replaygain_album_peak, identity_key, now, id);
  if (!inserted) return std::move(inserted).error();
  const std::int64_t album_id = db.last_insert_rowid();
  if (batch.fold != nullptr) {
    batch.fold->next_album_id = album_id + 1;
    batch.fold->note_album(album_id, identity::compilation_merge_cluster_key(album_title), artist_id);
  }
  return album_id;
}

// Track and disc numbers follow the file's tags (a corrected tag must reach the catalogue);
// only a number the user set in the app, or a tag that lost its number, keeps the stored one.
constexpr std::string_view kUpsertTrackSql =
    "INSERT INTO tracks("
    "file_id, title, sort_title, album_id, track_number, track_total, disc_number, disc_total, "
    "duration_ms, sample_rate, bit_depth, channels, codec, container, is_dsd, dsd_rate, "
    "year, date, original_date, musicbrainz_recording_id, "
    "replaygain_track_gain, replaygain_track_peak, r128_track_gain, status, created_at, updated_at"
    ") "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, "
    "?21, ?22, ?23, 'present', ?24, ?24) "
    "ON CONFLICT(file_id) DO UPDATE SET "
    "title = CASE WHEN tracks.user_edited = 1 THEN tracks.title ELSE excluded.title END, "
    "sort_title = CASE WHEN tracks.user_edited = 1 THEN tracks.sort_title ELSE excluded.sort_title END, "
    "album_id = CASE WHEN tracks.user_edited = 1 THEN tracks.album_id ELSE excluded.album_id END, "
    "track_number = CASE WHEN tracks.user_edited = 1 THEN tracks.track_number "
    "ELSE COALESCE(excluded.track_number, tracks.track_number) END, "
    "track_total = CASE WHEN tracks.user_edited = 1 THEN tracks.track_total ELSE excluded.track_total END, "
    "disc_number = CASE WHEN tracks.user_edited = 1 THEN tracks.disc_number "
    "ELSE COALESCE(excluded.disc_number, tracks.disc_number) END, "
    "disc_total = CASE WHEN tracks.user_edited = 1 THEN tracks.disc_total ELSE excluded.disc_total END, "
    "duration_ms = CASE WHEN COALESCE(tracks.duration_ms, 0) = 0 THEN excluded.duration_ms "
    "ELSE tracks.duration_ms END, "
    "sample_rate = excluded.sample_rate, "
    "bit_depth = excluded.bit_depth, "
    "channels = excluded.channels, "
    "codec = excluded.codec, "
    "container = excluded.container, "
    "is_dsd = excluded.is_dsd, "
    "dsd_rate = excluded.dsd_rate, "
    "year = CASE WHEN tracks.user_edited = 1 THEN tracks.year ELSE excluded.year END, "
    "date = CASE WHEN tracks.user_edited = 1 THEN tracks.date ELSE excluded.date END, "
    "original_date = CASE WHEN tracks.user_edited = 1 THEN tracks.original_date ELSE excluded.original_date END, "
    "musicbrainz_recording_id = excluded.musicbrainz_recording_id, "
    "replaygain_track_gain = excluded.replaygain_track_gain, "
    "replaygain_track_peak = excluded.replaygain_track_peak, "
    "r128_track_gain = excluded.r128_track_gain, "
    "status = 'present', "
    "updated_at = excluded.updated_at "
    "RETURNING id, album_id";

Status link_people(sqlite::Database& db, MaterializeBatch& batch, std::int64_t track_id,
                   const std::vector<std::string>& people, std::string_view insert_sql, const std::string& now) {
  for (const auto& name : normalize_people(people)) {
    auto artist_id = upsert_artist_once(db, batch, name, now);
    if (!artist_id) return std::move(artist_id).error();
    auto linked = db.execute(insert_sql, track_id, *artist_id);
    if (!linked) return std::move(linked).error();
  }
  return {};
}

Result<std::int64_t> genre_id_once(sqlite::Database& db, MaterializeBatch& batch, const std::string& genre) {
  if (auto found = batch.genre_ids.find(genre); found != batch.genre_ids.end()) return found->second;
  if (auto added = db.execute("INSERT OR IGNORE INTO genres(name) VALUES (?1)", genre); !added) {
    return std::move(added).error();
  }
  auto genre_id = db.query_one<std::int64_t>("SELECT id FROM genres WHERE name = ?1", genre);
  if (!genre_id) return genre_id;
  batch.genre_ids.emplace(genre, *genre_id);
  return genre_id;
}

Status rebuild_album_artists(sqlite::Database& db, MaterializeBatch& batch, std::int64_t album_id,
                             std::int64_t artist_id) {
  if (auto rebuilt = batch.album_artist_rebuilt.find(album_id);
      rebuilt != batch.album_artist_rebuilt.end() && rebuilt->second == artist_id) {
    return {};
  }
  if (auto deleted = db.execute("DELETE FROM album_artists WHERE album_id = ?1", album_id); !deleted) {
    return std::move(deleted).error();
  }
  auto primary = db.execute("INSERT OR IGNORE INTO album_artists(album_id, artist_id, role) VALUES (?1, ?2, 'primary')",
                            album_id, artist_id);
  if (!primary) return std::move(primary).error();
  batch.album_artist_rebuilt[album_id] = artist_id;
  return {};
}

Status rebuild_links(sqlite::Database& db, MaterializeBatch& batch, std::int64_t track_id, std::int64_t album_id,
                     std::int64_t artist_id, const TrackTags& tags, const std::string& now) {
  for (auto [sql_text, id] : {std::pair<std::string_view, std::int64_t>{"DELETE FROM track_artists WHERE track_id = ?1", track_id},
                              {"DELETE FROM track_genres WHERE track_id = ?1", track_id}}) {
    if (auto deleted = db.execute(sql_text, id); !deleted) return std::move(deleted).error();
  }
  if (auto rebuilt = rebuild_album_artists(db, batch, album_id, artist_id); !rebuilt) return rebuilt;
  if (auto linked = link_people(db, batch, track_id, tags.artists,
                                "INSERT OR IGNORE INTO track_artists(track_id, artist_id, role) VALUES (?1, ?2, 'performer')",
                                now);
      !linked) {
    return linked;
  }
  if (auto linked = link_people(db, batch, track_id, tags.composers,
                                "INSERT OR IGNORE INTO track_artists(track_id, artist_id, role) VALUES (?1, ?2, 'composer')",
                                now);
      !linked) {
    return linked;
  }
  for (const auto& genre : tags.genres) {
    auto genre_id = genre_id_once(db, batch, genre);
    if (!genre_id) return std::move(genre_id).error();
    auto linked = db.execute("INSERT OR IGNORE INTO track_genres(track_id, genre_id) VALUES (?1, ?2)", track_id,
                             *genre_id);
    if (!linked) return std::move(linked).error();
  }
  return {};
}

// This scan's walk read the file's tags and its folder for a cover and found none: an artwork
// job for it would read the same and find nothing. `stored_path` is the file's, when known.
Result<bool> walk_found_no_picture(sqlite::Database& db, const MaterializeBatch& batch, std::int64_t file_id,
                                   const std::optional<std::string>& stored_path = std::nullopt) {
  if (batch.walk_session == nullptr) return false;
  if (stored_path) return walk_art_probe::found_no_local_picture(*batch.walk_session, *stored_path);
  auto path = db.query_optional<std::string>("SELECT absolute_path FROM files WHERE id = ?1", file_id);
  if (!path) return std::move(path).error();
  return *path && walk_art_probe::found_no_local_picture(*batch.walk_session, **path);
}

// `newest_track` hides the tracks a batch wrote after this file's: they are not there yet for it.
// A caller that knows the file has no artwork parked by the walk passes `walk_art_parked` false:
// applying it would then change nothing, so the album's lack of artwork read earlier in the
// batch still holds.
// With `held`, the job goes there instead of being written (see `after_new_track_rows`).
Status queue_artwork_extraction_if_needed(sqlite::Database& db, MaterializeBatch& batch, std::int64_t file_id,
                                          std::int64_t album_id, bool track_in_album, std::int64_t newest_track,
                                          const std::string& now, bool walk_art_parked = true,
                                          std::vector<QueuedJob>* held = nullptr,
                                          const std::optional<std::string>& stored_path = std::nullopt) {
  if (walk_art_parked) {
    batch.album_lacks_artwork.clear();
    if (auto applied = walk_file_art::apply_walk_file_artwork_to_album_on_connection(db, file_id, album_id);
        !applied) {
      return std::move(applied).error();
    }
    auto lacks_artwork = db.query_one<bool>("SELECT artwork_id IS NULL FROM albums WHERE id = ?1", album_id);
    if (!lacks_artwork) return std::move(lacks_artwork).error();
    if (!*lacks_artwork) return {};
    auto walk_art_left =
        db.query_one<bool>("SELECT EXISTS(SELECT 1 FROM walk_file_artwork WHERE file_id = ?1)", file_id);
    if (!walk_art_left) return std::move(walk_art_left).error();
    if (*walk_art_left) return {};
  } else {
    auto known = batch.album_lacks_artwork.find(album_id);
    if (known == batch.album_lacks_artwork.end()) {
      auto lacks_artwork = db.query_one<bool>("SELECT artwork_id IS NULL FROM albums WHERE id = ?1", album_id);
      if (!lacks_artwork) return std::move(lacks_artwork).error();
      known = batch.album_lacks_artwork.emplace(album_id, *lacks_artwork).first;
    }
    if (!known->second) return {};
  }
  // An album whose track this batch gave an open artwork job keeps it until the batch ends: that
  // file is not written again in the batch, so its track stays in the album.
  if (batch.albums_with_open_artwork_job.contains(album_id)) return {};
  if (batch.walk_session != nullptr && walk_art_probe::album_looked_at_by_walk(*batch.walk_session, album_id)) return {};
  auto pictureless = walk_found_no_picture(db, batch, file_id, stored_path);
  if (!pictureless) return std::move(pictureless).error();
  if (*pictureless) {
    // The file's probe stands for the album's one look only where its track is in the album.
    if (track_in_album) walk_art_probe::note_album_looked_at_by_walk(*batch.walk_session, album_id);
    return {};
  }
  // From the album's tracks to their jobs: the other way round reads every open artwork job.
  auto already_queued = db.query_one<bool>(
      "SELECT EXISTS("
      "SELECT 1 "
      "FROM tracks t "
      "WHERE t.album_id = ?1 AND t.id <= ?2 "
      "AND EXISTS(SELECT 1 FROM scan_jobs sj WHERE sj.file_id = t.file_id "
      "AND sj.job_type = 'extract_artwork' "
      "AND sj.status IN ('pending', 'running'))"
      ")",
      album_id, newest_track);
  if (!already_queued) return std::move(already_queued).error();
  if (*already_queued) return {};
  if (held != nullptr) {
    // The file's row is there (its track refers to it) and it has no open artwork job (asked
    // just above), so the held job is written.
    held->push_back({file_id, {}, "extract_artwork", now});
    if (track_in_album) batch.albums_with_open_artwork_job.insert(album_id);
    return {};
  }
  auto queued = db.execute(
      "INSERT INTO scan_jobs(folder_id, file_id, file_path, job_type, status, created_at, updated_at) "
      "SELECT folder_id, id, absolute_path, 'extract_artwork', 'pending', ?2, ?2 "
      "FROM files "
      "WHERE id = ?1 ON CONFLICT DO NOTHING",
      file_id, now);
  if (!queued) return std::move(queued).error();
  if (*queued > 0 && track_in_album) batch.albums_with_open_artwork_job.insert(album_id);
  return {};
}

// Whether an artist or album needs enrichment cannot change within a batch once asked: the
// batch never clears a release id, and a job it queued stays queued.
// A release id held back for the album's row counts as stored.
bool release_id_held(const MaterializeBatch& batch, std::int64_t album_id) {
  const auto held = batch.album_refreshes.find(album_id);
  return held != batch.album_refreshes.end() && held->second.musicbrainz_release_id.has_value();
}

// With `held`, the jobs go there instead of being written (see `after_new_track_rows`).
// `album_needs` answers for an album that was folded, whose row was never written.
Status enqueue_enrichment_once(sqlite::Database& db, MaterializeBatch& batch, std::int64_t artist_id,
                               std::int64_t album_id, bool release_held, const std::string& now,
                               std::vector<QueuedJob>* held = nullptr, std::optional<bool> album_needs = std::nullopt) {
  if (batch.artists_enrichment_checked.insert(artist_id).second) {
    if (held == nullptr) {
      if (auto queued = enqueue_artist_enrichment_job(db, artist_id, now); !queued) return queued;
    } else {
      auto needs = artist_needs_enrichment_job(db, artist_id);
      if (!needs) return std::move(needs).error();
      if (*needs) held->push_back({std::nullopt, artist_enrichment_key(artist_id), "enrich_artist", now});
    }
  }
  if (!batch.albums_enrichment_checked.insert(album_id).second) return {};
  if (release_held) return {};
  if (held == nullptr) return enqueue_album_enrichment_job(db, album_id, now);
  auto needs = album_needs ? Result<bool>(*album_needs) : album_needs_enrichment_job(db, album_id);
  if (!needs) return std::move(needs).error();
  if (*needs) held->push_back({std::nullopt, album_enrichment_key(album_id), "enrich_album", now});
  return {};
}

Result<bool> album_is_user_edited(sqlite::Database& db, MaterializeBatch& batch, std::int64_t album_id) {
  if (auto found = batch.album_user_edited.find(album_id); found != batch.album_user_edited.end()) {
    return found->second;
  }
  auto edited = db.query_one<std::int64_t>("SELECT COALESCE(user_edited, 0) FROM albums WHERE id = ?1", album_id);
  if (!edited) return std::move(edited).error();
  batch.album_user_edited.emplace(album_id, *edited != 0);
  return *edited != 0;
}

}  // namespace

// Every held refresh in a few statements: each statement that follows a change to the albums'
// full-text index writes that change out, so one statement per album cost one index write each.
Status MaterializeBatch::finish(sqlite::Database& db) {
  if (album_refreshes.empty()) return {};
  static const RowBlocks blocks(
      "WITH v(id, sort_title, year, date, release_date, release_id, release_group_id, gain, peak, counted, "
      "track_count, disc_count, now) AS (",
      "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", 13,
      ") UPDATE albums SET "
      "sort_title = COALESCE(v.sort_title, albums.sort_title), "
      "year = CASE WHEN albums.user_edited = 1 THEN albums.year ELSE COALESCE(v.year, albums.year) END, "
      "date = CASE WHEN albums.user_edited = 1 THEN albums.date ELSE COALESCE(v.date, albums.date) END, "
      "release_date = CASE WHEN albums.user_edited = 1 THEN albums.release_date "
      "ELSE COALESCE(v.release_date, albums.release_date) END, "
      "musicbrainz_release_id = COALESCE(v.release_id, albums.musicbrainz_release_id), "
      "musicbrainz_release_group_id = COALESCE(v.release_group_id, albums.musicbrainz_release_group_id), "
      "replaygain_album_gain = COALESCE(v.gain, albums.replaygain_album_gain), "
      "replaygain_album_peak = COALESCE(v.peak, albums.replaygain_album_peak), "
      "track_count = CASE WHEN v.counted THEN v.track_count ELSE albums.track_count END, "
      "disc_count = CASE WHEN v.counted THEN v.disc_count ELSE albums.disc_count END, "
      "updated_at = v.now "
      "FROM v WHERE albums.id = v.id");
  const std::string now = catalogue_now_text();
  std::vector<std::pair<std::int64_t, const AlbumRefresh*>> rows;
  rows.reserve(album_refreshes.size());
  for (const auto& [album_id, held] : album_refreshes) rows.emplace_back(album_id, &held);
  auto written = blocks.write(db, rows.size(), [&rows, &now](sqlite::Statement& statement, int first, std::size_t index) {
    const auto& [album_id, held] = rows[index];
    const std::optional<std::string> sort_title =
        held->metadata ? std::optional<std::string>(held->sort_title) : std::nullopt;
    return bind_values(statement, first, album_id, sort_title, held->year, held->date, held->release_date,
                       held->musicbrainz_release_id, held->musicbrainz_release_group_id,
                       held->replaygain_album_gain, held->replaygain_album_peak, held->counts, held->track_count,
                       held->disc_count, now);
  });
  if (!written) return written;
  album_refreshes.clear();
  return {};
}

namespace {

// What a file's way into the catalogue settles before its track row is written.
struct FilePlan {
  std::int64_t file_id = 0;
  const TrackTags* tags = nullptr;
  std::string now, album_title, artist_name, track_title;
  std::int64_t artist_id = 0, album_id = 0;
  bool album_edited = false;
  bool release_held = false;
  const FileNames* names = nullptr;  // set for files written together
  // A file folded into its compilation's album (see `CompilationFold`): `album_id` is that album,
  // `named_album_id` the one it would have made, which its stable ids still name.
  bool folded = false;
  std::int64_t named_album_id = 0;
  std::int64_t album_named() const { return folded ? named_album_id : album_id; }
};

Result<FilePlan> plan_file(sqlite::Database& db, MaterializeBatch& batch, std::int64_t file_id,
                           const TrackTags& tags) {
  FilePlan plan;
  plan.file_id = file_id;
  plan.tags = &tags;
  plan.now = catalogue_now_text();
  plan.album_title = tags.album.value_or(std::string(kUnknownAlbumTitle));

  auto is_compilation = decide_compilation(db, tags, plan.album_title, batch.fold);
  if (!is_compilation) return std::move(is_compilation).error();
  plan.artist_name = compilations::resolve_album_artist_name(*is_compilation, tags.album_artist, tags.artists);
  auto artist_id = upsert_artist_once(db, batch, plan.artist_name, plan.now);
  if (!artist_id) return std::move(artist_id).error();
  plan.artist_id = *artist_id;

  auto album_id = find_or_create_album(db, batch, file_id, tags, plan.album_title, plan.artist_id, plan.now);
  if (!album_id) return std::move(album_id).error();
  plan.album_id = *album_id;
  plan.release_held = release_id_held(batch, plan.album_id);
  auto album_edited = album_is_user_edited(db, batch, plan.album_id);
  if (!album_edited) return std::move(album_edited).error();
  plan.album_edited = *album_edited;
  plan.track_title = tags.title.value_or(std::string(kUntitledTrackTitle));
  return plan;
}

Status insert_stable_ids(sqlite::Database& db, MaterializeBatch& batch, const FilePlan& plan, std::int64_t track_id) {
  const TrackTags& tags = *plan.tags;
  return batch.stable_ids.insert(db,
                                 {plan.artist_name, plan.album_title, tags.year, tags.is_dsd, plan.album_named(),
                                  plan.artist_id, track_id, tags.disc_number, tags.track_number, plan.track_title},
                                 stable_ids::stable_id_timestamp());
}

// The performers a folding fill's compilation family gains with a file (see `CompilationFold`).
void note_fold_performers(MaterializeBatch& batch, const std::string& album_title,
                          const std::vector<std::string>& performers) {
  std::vector<std::int64_t> ids;
  for (const auto& name : performers) {
    if (const auto found = batch.artist_ids.find(clean(std::string_view(name)).value_or(std::string())); found != batch.artist_ids.end()) {
      ids.push_back(found->second);
    }
  }
  batch.fold->note_performers(identity::compilation_merge_cluster_key(album_title), ids);
}

// Everything after the track row. `count_album` holds the album's counts now; a caller that
// writes its files' tracks first counts each album once at the end instead.
Status after_track_row(sqlite::Database& db, MaterializeBatch& batch, const FilePlan& plan, std::int64_t track_id,
                       bool track_in_album, std::int64_t newest_track, bool count_album) {
  const TrackTags& tags = *plan.tags;
  if (!plan.album_edited) {
    if (auto linked = rebuild_links(db, batch, track_id, plan.album_id, plan.artist_id, tags, plan.now); !linked) {
      return linked;
    }
  }
  if (batch.fold != nullptr) note_fold_performers(batch, plan.album_title, normalize_people(tags.artists));
  auto present = db.execute("UPDATE files SET status = 'present', error_message = NULL, updated_at = ?2 WHERE id = ?1",
                            plan.file_id, plan.now);
  if (!present) return std::move(present).error();
  if (count_album) {
    if (auto counted = hold_album_counts(db, batch, plan.album_id); !counted) return counted;
  }
  if (auto artwork = queue_artwork_extraction_if_needed(db, batch, plan.file_id, plan.album_id, track_in_album,
                                                        newest_track, plan.now);
      !artwork) {
    return artwork;
  }
  if (auto enrichment = enqueue_enrichment_once(db, batch, plan.artist_id, plan.album_id, plan.release_held, plan.now);
      !enrichment) {
    return enrichment;
  }
  return insert_stable_ids(db, batch, plan, track_id);
}

// Files can have their tracks written together when writing them one by one would give the same
// rows: no file has a track yet (so none keeps a user's edit or moves between albums) and no album
// was edited by the user. A compilation decision the catalogue makes is checked when the albums
// are known (`plan_albums`).
Result<bool> tracks_can_be_written_together(sqlite::Database& db, MaterializeBatch& batch,
                                            const std::vector<FileTags>& files) {
  if (files.size() < 2) return false;
  std::set<std::int64_t> seen;
  std::vector<std::int64_t> file_ids;
  file_ids.reserve(files.size());
  for (const auto& file : files) {
    if (!seen.insert(file.file_id).second) return false;
    file_ids.push_back(file.file_id);
  }
  // Any edit mark at all (not only 1, which the partial index holds), so every album the batch
  // meets counts as unedited: the albums table is read once per batch.
  auto any_edit = db.query_one<bool>("SELECT EXISTS(SELECT 1 FROM albums WHERE COALESCE(user_edited, 0) <> 0)");
  if (!any_edit) return std::move(any_edit).error();
  if (*any_edit) return false;
  batch.any_user_edited_album = false;
  auto has_track = any_file_has_track(db, file_ids);
  if (!has_track) return std::move(has_track).error();
  return !*has_track;
}

// Each file's compilation decision for a run of files written together, from its tags or else
// from the catalogue as it is before the run writes anything. A decision of the catalogue
// (`from_catalogue`) is the one the file would get in its turn only while no earlier file of the
// run files its track in an album of a title that decision reads: `plan_albums` checks that.
struct CompilationDecisions {
  std::vector<bool> is_compilation, from_catalogue;
  bool any_from_catalogue = false;
};

// The files from `first` on up to the first one the catalogue decides for that shares its title
// with an earlier one of them (as an album's files do: its decision would not hold), with their
// decisions.
Result<CompilationDecisions> decide_compilations_of_run(sqlite::Database& db, std::span<const FileTags> files,
                                                        std::size_t first, const CompilationFold* fold) {
  CompilationDecisions decisions;
  std::set<std::string, std::less<>> titles_before;
  // The titles the catalogue decides for, asked together once the run is known.
  std::vector<const std::vector<std::string>*> asked_titles;
  std::vector<std::size_t> asked_places;
  for (std::size_t i = first; i < files.size(); ++i) {
    const FileTags& file = files[i];
    const std::vector<std::string>& variants = file.names->title_variants;
    const std::optional<bool> settled = compilation_from_tags(file.tags);
    if (!settled && std::any_of(variants.begin(), variants.end(),
                                [&titles_before](const std::string& v) { return titles_before.contains(v); })) {
      break;
    }
    titles_before.insert(variants.begin(), variants.end());
    decisions.from_catalogue.push_back(!settled);
    if (settled) {
      decisions.is_compilation.push_back(*settled);
      continue;
    }
    decisions.any_from_catalogue = true;
    // What the catalogue would answer for a folded family is known without asking it.
    if (fold_reads_compilation(fold, file.tags.album.value_or(std::string(kUnknownAlbumTitle)))) {
      decisions.is_compilation.push_back(true);
      continue;
    }
    asked_places.push_back(decisions.is_compilation.size());
    asked_titles.push_back(&variants);
    decisions.is_compilation.push_back(false);
  }
  if (asked_titles.empty()) return decisions;
  auto decided = compilations::title_variants_indicate_compilation(db, asked_titles);
  if (!decided) return std::move(decided).error();
  for (std::size_t k = 0; k < asked_places.size(); ++k) decisions.is_compilation[asked_places[k]] = (*decided)[k];
  return decisions;
}

// What the files written together settle before the catalogue's albums are asked, in their order.
struct NamedFile {
  const FileTags* file = nullptr;
  std::string now, album_title, artist_key;
};

std::vector<NamedFile> name_files(std::span<const FileTags> files, const CompilationDecisions& decisions) {
  std::vector<NamedFile> named;
  named.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileTags& file = files[i];
    const TrackTags& tags = file.tags;
    NamedFile entry;
    entry.file = &file;
    entry.now = catalogue_now_text();
    entry.album_title = tags.album.value_or(std::string(kUnknownAlbumTitle));
    const bool is_compilation = decisions.is_compilation[i];
    entry.artist_key = compilations::resolve_album_artist_name(is_compilation, tags.album_artist, tags.artists);
    named.push_back(std::move(entry));
  }
  return named;
}

// Every artist the files name, in the order one file after another would upsert them (album
// artist, performers, composers), and every genre, in one pass.
Status learn_artists_and_genres(sqlite::Database& db, MaterializeBatch& batch, const std::vector<NamedFile>& named) {
  std::vector<ArtistRow> artists;
  std::set<std::string, std::less<>> listed;
  const auto list = [&](std::string_view name, const std::string& now) {
    std::string trimmed = clean(name).value_or(std::string());
    if (batch.artist_ids.contains(trimmed) || listed.contains(trimmed)) return;
    listed.insert(trimmed);
    artists.push_back({std::move(trimmed), now});
  };
  for (const auto& entry : named) {
    list(entry.artist_key, entry.now);
    for (const auto* people : {&entry.file->names->performers, &entry.file->names->composers}) {
      for (const auto& name : *people) list(name, entry.now);
    }
    for (const auto& genre : entry.file->tags.genres) {
      if (auto id = genre_id_once(db, batch, genre); !id) return std::move(id).error();
    }
  }
  if (artists.empty()) return {};
  auto ids = upsert_artist_rows(db, artists);
  if (!ids) return std::move(ids).error();
  for (auto& [name, id] : *ids) batch.artist_ids.emplace(name, id);
  return {};
}

Result<std::int64_t> known_artist(const MaterializeBatch& batch, std::string_view name) {
  const auto found = batch.artist_ids.find(clean(std::string_view(name)).value_or(std::string()));
  if (found == batch.artist_ids.end()) return Error(std::string(sqlite::kNoRowsText), std::string(sqlite::kNoRowsCode));
  return found->second;
}

// Each file's album as `find_or_create_album` would give it, one file after another: an album of
// the same identity key, a keyless one of that title and artist, or a new one. New albums are
// written a block per statement after all are known; an album the batch creates is met by its
// key by the batch's later files, and a keyless search never finds it (its key is never blank).
// Nothing when a compilation decision of the catalogue would not hold (see `CompilationDecisions`).
// A folding fill files a file the merge would fold in its compilation's album instead of making
// one (see `CompilationFold`).
Result<std::optional<std::vector<FilePlan>>> plan_albums(sqlite::Database& db, MaterializeBatch& batch,
                                                         const std::vector<NamedFile>& named,
                                                         const CompilationDecisions& decisions) {
  std::vector<std::int64_t> file_ids;
  for (const auto& entry : named) file_ids.push_back(entry.file->file_id);
  auto paths = stored_file_paths(db, file_ids);
  if (!paths) return std::move(paths).error();

  constexpr std::int64_t kCreated = 0;
  std::map<std::string, std::int64_t, std::less<>> album_by_key;
  std::vector<std::string> keys;
  std::vector<bool> creates;
  std::vector<NewAlbumRow> created;
  std::map<std::string, std::string, std::less<>> created_titles;  // by key: the title the album is created with
  // By key: the album a folding fill files the key's file in, and the id the album it would
  // have made takes (see `CompilationFold`).
  std::map<std::string, std::pair<std::int64_t, std::int64_t>, std::less<>> folded_into;
  std::vector<FilePlan> plans;
  plans.reserve(named.size());
  for (const auto& entry : named) {
    const TrackTags& tags = entry.file->tags;
    FilePlan plan;
    plan.file_id = entry.file->file_id;
    plan.tags = &tags;
    plan.now = entry.now;
    plan.album_title = entry.album_title;
    plan.artist_name = entry.artist_key;
    plan.track_title = tags.title.value_or(std::string(kUntitledTrackTitle));
    plan.names = &*entry.file->names;
    auto artist_id = known_artist(batch, entry.artist_key);
    if (!artist_id) return std::move(artist_id).error();
    plan.artist_id = *artist_id;
    const auto path = paths->find(plan.file_id);
    const std::optional<std::string> stored =
        path != paths->end() ? std::optional<std::string>(path->second) : std::nullopt;
    // The key's parts were worked out from the path the file had when the batch was prepared.
    if (stored == plan.names->stored_path) {
      keys.push_back(identity::album_identity_key_from_parts(plan.names->album_key, plan.artist_id, tags.is_dsd));
    } else {
      keys.push_back(identity::canonical_album_identity_key(
          plan.album_title, plan.artist_id, tags.disc_number, tags.is_dsd,
          stored ? identity::album_folder_identity_token(*stored) : std::string()));
    }
    plans.push_back(std::move(plan));
  }

  // The catalogue's albums of those keys, and whether a title and artist name any keyless album,
  // asked for the whole run at once. Only a keyless album's new key changes the catalogue in the
  // loop below: a key it takes is that file's own, never looked up again, and it leaves no keyless
  // album where there was none.
  std::set<std::string, std::less<>> asked_keys(keys.begin(), keys.end());
  std::set<std::pair<std::string, std::int64_t>> asked_pairs;
  for (const auto& plan : plans) asked_pairs.emplace(plan.album_title, plan.artist_id);
  auto stored_albums = albums_by_identity_key(db, asked_keys);
  if (!stored_albums) return std::move(stored_albums).error();
  auto keyless_pairs = pairs_with_keyless_albums(db, asked_pairs);
  if (!keyless_pairs) return std::move(keyless_pairs).error();

  for (std::size_t i = 0; i < plans.size(); ++i) {
    const FilePlan& plan = plans[i];
    const TrackTags& tags = *plan.tags;
    const std::string& key = keys[i];
    bool creates_album = false;
    // A folding fill's family of the title, and the performers the file brings it.
    std::string cluster;
    std::vector<std::int64_t> performers;
    if (batch.fold != nullptr) {
      cluster = identity::compilation_merge_cluster_key(plan.album_title);
      for (const auto& name : plan.names->performers) {
        auto id = known_artist(batch, name);
        if (!id) return std::move(id).error();
        performers.push_back(*id);
      }
    }
    if (!album_by_key.contains(key)) {
      std::optional<std::int64_t> found;
      if (const auto stored = stored_albums->find(key); stored != stored_albums->end()) found = stored->second;
      if (!found && keyless_pairs->contains({plan.album_title, plan.artist_id})) {
        auto keyless = db.query_optional<std::int64_t>(
            "SELECT id FROM albums "
            "WHERE title = ?1 AND album_artist_id = ?2 "
            "AND (identity_key IS NULL OR TRIM(identity_key) = '') "
            "LIMIT 1",
            plan.album_title, plan.artist_id);
        if (!keyless) return std::move(keyless).error();
        if (*keyless) {
          auto keyed = db.execute("UPDATE albums SET identity_key = ?2, updated_at = ?3 WHERE id = ?1", **keyless,
                                  key, plan.now);
          if (!keyed) return std::move(keyed).error();
          found = *keyless;
        }
      }
      creates_album = !found;
      if (creates_album && batch.fold != nullptr) {
        // Folded or written, the album takes the id it would have had.
        CompilationFold& fold = *batch.fold;
        const std::int64_t id = fold.next_album_id++;
        if (const auto survivor = fold.survivor_for(cluster, performers)) {
          folded_into.emplace(key, std::pair{*survivor, id});
          fold.note_folded(cluster, plan.artist_id);
        } else {
          created.push_back({&tags, plan.album_title, plan.artist_id, key, plan.now, id});
          fold.note_album(id, cluster, plan.artist_id);
        }
        created_titles.emplace(key, plan.album_title);
      } else if (creates_album) {
        created.push_back({&tags, plan.album_title, plan.artist_id, key, plan.now, std::nullopt});
        created_titles.emplace(key, plan.album_title);
      }
      album_by_key.emplace(key, found.value_or(kCreated));
    }
    if (batch.fold != nullptr) batch.fold->note_performers(cluster, performers);
    creates.push_back(creates_album);
  }

  if (decisions.any_from_catalogue) {
    // The folded titles (folded as the compilation reads fold them) of the albums the files
    // before each file are filed in: a decision that reads one of them would have counted it.
    std::set<std::string, std::less<>> folded_before;
    for (std::size_t i = 0; i < plans.size(); ++i) {
      if (decisions.from_catalogue[i]) {
        for (const auto& variant : plans[i].names->title_variants) {
          if (folded_before.contains(variant)) return std::optional<std::vector<FilePlan>>();
        }
      }
      const std::int64_t existing = album_by_key.find(keys[i])->second;
      auto folded = existing != kCreated
                        ? db.query_one<std::optional<std::string>>("SELECT lower(trim(title)) FROM albums WHERE id = ?1",
                                                                   existing)
                        : db.query_one<std::optional<std::string>>("SELECT lower(trim(?1))",
                                                                   created_titles.find(keys[i])->second);
      if (!folded) return std::move(folded).error();
      if (*folded) folded_before.insert(std::move(**folded));
    }
  }

  std::unordered_map<std::string, std::int64_t> created_ids;
  if (!created.empty()) {
    auto inserted = insert_new_album_rows(db, created);
    if (!inserted) return std::move(inserted).error();
    created_ids = std::move(*inserted);
  }
  for (std::size_t i = 0; i < plans.size(); ++i) {
    FilePlan& plan = plans[i];
    const std::int64_t existing = album_by_key.find(keys[i])->second;
    if (const auto folded = folded_into.find(keys[i]); folded != folded_into.end()) {
      plan.album_id = folded->second.first;
      plan.named_album_id = folded->second.second;
      plan.folded = true;
    } else {
      plan.album_id = existing != kCreated ? existing : created_ids.at(keys[i]);
    }
    // The file that creates an album writes its values into the new row; later files refresh it.
    if (!creates[i]) hold_album_metadata(batch, plan.album_id, plan.album_title, *plan.tags);
    plan.release_held = release_id_held(batch, plan.album_named());
    batch.album_user_edited.emplace(plan.album_id, false);
  }
  return std::optional<std::vector<FilePlan>>(std::move(plans));
}

// Links, presence, artwork, enrichment and ids of files whose tracks were just written together.
Status after_new_track_rows(sqlite::Database& db, MaterializeBatch& batch, const std::vector<FilePlan>& plans,
                            const std::vector<std::int64_t>& track_ids) {
  std::vector<TrackArtistLink> artist_links;
  std::vector<TrackGenreLink> genre_links;
  std::vector<PresentFile> present;
  std::vector<std::int64_t> file_ids;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const FilePlan& plan = plans[i];
    const TrackTags& tags = *plan.tags;
    for (auto [people, role] : {std::pair{&plan.names->performers, std::string_view("performer")},
                                std::pair{&plan.names->composers, std::string_view("composer")}}) {
      for (const auto& name : *people) {
        auto artist_id = known_artist(batch, name);
        if (!artist_id) return std::move(artist_id).error();
        artist_links.push_back({track_ids[i], *artist_id, role});
      }
    }
    for (const auto& genre : tags.genres) {
      const auto found = batch.genre_ids.find(genre);
      if (found == batch.genre_ids.end()) return Error(std::string(sqlite::kNoRowsText), std::string(sqlite::kNoRowsCode));
      genre_links.push_back({track_ids[i], found->second});
    }
    present.push_back({plan.file_id, plan.now});
    file_ids.push_back(plan.file_id);
  }
  for (const auto& plan : plans) {
    // A folded file's album keeps the artists it has: the merge would drop the links of the
    // album the file would have made.
    if (plan.folded) continue;
    if (auto rebuilt = rebuild_album_artists(db, batch, plan.album_id, plan.artist_id); !rebuilt) return rebuilt;
  }
  if (auto linked = replace_track_links(db, track_ids, artist_links, genre_links); !linked) return linked;
  if (auto marked = mark_files_present(db, present); !marked) return marked;
  auto parked = files_with_walk_artwork(db, file_ids);
  if (!parked) return std::move(parked).error();
  // The files' jobs are written together after the loop. Nothing in it reads them back: an
  // artwork check asks for the jobs of its album's tracks only when no earlier file of the run
  // queued one for that album, and the enrichment checks read the artist and album rows.
  std::vector<QueuedJob> jobs;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const FilePlan& plan = plans[i];
    if (plan.folded) {
      // The album it would have made had no artwork (a folding fill meets none) and no other
      // track: the file's own artwork job, unless it has one open.
      auto open = db.query_one<bool>(
          "SELECT EXISTS(SELECT 1 FROM scan_jobs WHERE file_id = ?1 AND job_type = 'extract_artwork' "
          "AND status IN ('pending', 'running'))",
          plan.file_id);
      if (!open) return std::move(open).error();
      auto pictureless = walk_found_no_picture(db, batch, plan.file_id, plan.names->stored_path);
      if (!pictureless) return std::move(pictureless).error();
      if (!*open && !*pictureless) jobs.push_back({plan.file_id, {}, "extract_artwork", plan.now});
      // The album it would have made is never written, so no enrichment job is queued for it: a
      // fill one by one makes that album and the merge after the scan purges its job with it,
      // and one queued here only waited for that merge to purge it as an orphan. Its artist's
      // job is checked as any file's.
      if (auto enrichment = enqueue_enrichment_once(db, batch, plan.artist_id, plan.named_album_id, plan.release_held,
                                                    plan.now, &jobs, false);
          !enrichment) {
        return enrichment;
      }
      if (auto ids = insert_stable_ids(db, batch, plan, track_ids[i]); !ids) return ids;
      continue;
    }
    // A track written after this file's is not there yet for it: the artwork check sees up to its own.
    if (auto artwork = queue_artwork_extraction_if_needed(db, batch, plan.file_id, plan.album_id, true, track_ids[i],
                                                          plan.now, parked->contains(plan.file_id), &jobs,
                                                          plan.names->stored_path);
        !artwork) {
      return artwork;
    }
    if (auto enrichment =
            enqueue_enrichment_once(db, batch, plan.artist_id, plan.album_id, plan.release_held, plan.now, &jobs);
        !enrichment) {
      return enrichment;
    }
    if (auto ids = insert_stable_ids(db, batch, plan, track_ids[i]); !ids) return ids;
  }
  return insert_queued_jobs(db, jobs);
}

// The rows of files whose albums are planned: every track row in a few statements, then the
// files' links, presence, jobs and ids, and each album's counts.
Status write_planned_tracks(sqlite::Database& db, MaterializeBatch& batch, const std::vector<FilePlan>& plans) {
  std::vector<NewTrackRow> rows;
  rows.reserve(plans.size());
  for (const auto& plan : plans) rows.push_back({plan.file_id, plan.tags, plan.track_title, plan.album_id, plan.now});
  auto written = insert_new_track_rows(db, rows);
  if (!written) return std::move(written).error();
  const std::vector<std::int64_t>& track_ids = *written;
  if (auto rest = after_new_track_rows(db, batch, plans, track_ids); !rest) return rest;
  std::set<std::int64_t> albums;
  for (const auto& plan : plans) albums.insert(plan.album_id);
  for (std::int64_t album_id : albums) {
    if (auto counted = hold_album_counts(db, batch, album_id); !counted) return counted;
  }
  return {};
}

// Artists, genres and albums in the files' order first, then the tracks and all that hangs on
// them. False when a compilation decision of the catalogue would not hold: then nothing is
// written, and the batch remembers nothing of the files.
//
// Only the artists, genres and albums are written inside a savepoint, the part that a decision
// that does not hold undoes. SQLite keeps a savepoint's journal in memory as a chain of small
// blocks, and each statement that ends while it is open walks that chain from its first block:
// with the track rows, links and jobs inside it too, every per-file statement of the run read
// the whole journal, whose length grows with the pages the run touches, so with the catalogue.
Result<bool> persist_new_tracks_together_or_undo(sqlite::Database& db, std::span<const FileTags> files,
                                                 MaterializeBatch& batch, const CompilationDecisions& decisions) {
  const std::vector<NamedFile> named = name_files(files, decisions);
  const auto plan = [&]() -> Result<std::optional<std::vector<FilePlan>>> {
    if (auto learned = learn_artists_and_genres(db, batch, named); !learned) return std::move(learned).error();
    return plan_albums(db, batch, named, decisions);
  };
  std::optional<std::vector<FilePlan>> plans;
  if (!decisions.any_from_catalogue) {
    auto planned = plan();
    if (!planned) return std::move(planned).error();
    plans = std::move(*planned);
  } else {
    // A plan that does not hold has taught the batch only artists and genres: `plan_albums` gives
    // up before it holds any album's refresh. Only those are kept to be put back, not the whole
    // batch, which grows with every run the batch has written.
    auto artists_before = batch.artist_ids;
    auto genres_before = batch.genre_ids;
    std::optional<CompilationFold> fold_before;
    if (batch.fold != nullptr) fold_before = *batch.fold;
    if (auto opened = db.exec("SAVEPOINT materialize_together"); !opened) return std::move(opened).error();
    auto planned = plan();
    // After an error the caller abandons the whole transaction, savepoint and all.
    if (!planned) return std::move(planned).error();
    if (!*planned) {
      if (auto undone = db.exec("ROLLBACK TO SAVEPOINT materialize_together"); !undone) return std::move(undone).error();
      batch.artist_ids = std::move(artists_before);
      batch.genre_ids = std::move(genres_before);
      if (fold_before) *batch.fold = std::move(*fold_before);
    }
    if (auto released = db.exec("RELEASE SAVEPOINT materialize_together"); !released) return std::move(released).error();
    plans = std::move(*planned);
  }
  if (!plans) return false;
  if (auto written = write_planned_tracks(db, batch, *plans); !written) return std::move(written).error();
  return true;
}

}  // namespace

Status persist_tags_in_transaction(sqlite::Database& db, std::int64_t file_id, const TrackTags& tags,
                                   MaterializeBatch& batch) {
  auto plan = plan_file(db, batch, file_id, tags);
  if (!plan) return std::move(plan).error();

  std::int64_t track_id = 0;
  bool track_in_album = false;
  {
    auto statement = db.prepare(kUpsertTrackSql);
    if (!statement) return std::move(statement).error();
    auto bound = statement->bind_all(
        file_id, plan->track_title, natural_sort_key(plan->track_title), plan->album_id, tags.track_number,
        tags.track_total, tags.disc_number, tags.disc_total, tags.duration_ms, tags.sample_rate, tags.bit_depth,
        tags.channels, tags.codec, tags.container, tags.is_dsd, tags.dsd_rate, tags.year, tags.date,
        tags.original_date, tags.musicbrainz_recording_id, tags.replaygain_track_gain, tags.replaygain_track_peak,
        tags.r128_track_gain, plan->now);
    if (!bound) return bound;
    auto row = statement->step();
    if (!row) return std::move(row).error();
    if (!*row) return Error(std::string(sqlite::kNoRowsText), std::string(sqlite::kNoRowsCode));
    track_id = statement->get_int64(0);
    // A track the user edited keeps its own album.
    track_in_album = !statement->is_null(1) && statement->get_int64(1) == plan->album_id;
    if (auto rest = statement->run(); !rest) return rest;
  }
  return after_track_row(db, batch, *plan, track_id, track_in_album, std::numeric_limits<std::int64_t>::max(), true);
}

Status persist_tags_in_transaction(sqlite::Database& db, std::int64_t file_id, const TrackTags& tags) {
  MaterializeBatch batch;
  if (auto persisted = persist_tags_in_transaction(db, file_id, tags, batch); !persisted) return persisted;
  return batch.finish(db);
}

namespace {

Status persist_files_one_by_one(sqlite::Database& db, std::span<const FileTags> files, MaterializeBatch& batch) {
  for (const auto& file : files) {
    if (auto persisted = persist_tags_in_transaction(db, file.file_id, file.tags, batch); !persisted) return persisted;
  }
  return {};
}

}  // namespace

bool CompilationFold::Family::sings(std::int64_t performer) const {
  const std::size_t known = std::min<std::size_t>(performer_count, first_performers.size());
  return std::find(first_performers.begin(), first_performers.begin() + static_cast<std::ptrdiff_t>(known),
                   performer) != first_performers.begin() + static_cast<std::ptrdiff_t>(known);
}

std::optional<std::int64_t> CompilationFold::survivor_for(const std::string& cluster_key,
                                                          const std::vector<std::int64_t>& performers) const {
  if (!folding) return std::nullopt;
  const auto found = families.find(cluster_key);
  if (found == families.end()) return std::nullopt;
  const Family& family = found->second;
  if (family.albums >= 1 && splits.contains(cluster_key)) return family.oldest_album;
  // The merge folds a title's albums once two artists have them and three performers sing on
  // them, and keeps the one with most tracks (all have one), the oldest among equals.
  if (family.albums < 2 || !family.two_album_artists) return std::nullopt;
  // Below three the family knows every performer it has.
  std::size_t singers = family.performer_count;
  for (std::size_t i = 0; singers < 3 && i < performers.size(); ++i) {
    if (!family.sings(performers[i])) ++singers;
  }
  if (singers < 3) return std::nullopt;
  return family.oldest_album;
}

void CompilationFold::note_album(std::int64_t album_id, const std::string& cluster_key, std::int64_t album_artist_id) {
  Family& family = family_to_change(cluster_key);
  if (family.albums == 0) {
    family.oldest_album = album_id;
    family.first_album_artist = album_artist_id;
  } else if (album_artist_id != family.first_album_artist) {
    family.two_album_artists = true;
  }
  ++family.albums;
  ++family.files;
}

void CompilationFold::note_performers(const std::string& cluster_key, const std::vector<std::int64_t>& performers) {
  if (performers.empty()) return;
  const auto found = families.find(cluster_key);
  Family next = found != families.end() ? found->second : Family{};
  for (std::int64_t id : performers) {
    if (next.performer_count >= 3) break;
    if (next.sings(id)) continue;
    if (next.performer_count < next.first_performers.size()) next.first_performers[next.performer_count] = id;
    ++next.performer_count;
  }
  if (found != families.end() && next == found->second) return;
  family_to_change(cluster_key) = next;
}

void CompilationFold::note_folded(const std::string& cluster_key, std::int64_t album_artist_id) {
  if (!families.contains(cluster_key)) return;
  Family& family = family_to_change(cluster_key);
  ++family.files;
  if (album_artist_id != family.first_album_artist) family.two_album_artists = true;
}

bool CompilationFold::files_as_compilation(const std::string& cluster_key) const {
  if (!splits.contains(cluster_key)) return false;
  const auto found = families.find(cluster_key);
  return found != families.end() && found->second.two_album_artists;
}

std::vector<CompilationFold::ToFile> CompilationFold::families_to_file(bool every) const {
  std::vector<ToFile> due;
  // Only a family known to split has a single album with files of two artists folded in.
  for (const auto& [key, staged_files] : splits) {
    const auto found = families.find(key);
    if (found == families.end()) continue;
    const Family& family = found->second;
    if (family.filed || family.albums != 1 || !family.two_album_artists || family.performer_count < 3) continue;
    if (!every && family.files < staged_files) continue;
    due.push_back({family.oldest_album, key});
  }
  std::sort(due.begin(), due.end(), [](const ToFile& a, const ToFile& b) { return a.album < b.album; });
  return due;
}

void CompilationFold::note_filed(const std::string& cluster_key) {
  if (families.contains(cluster_key)) family_to_change(cluster_key).filed = true;
}

std::int64_t CompilationFold::albums() const {
  std::int64_t count = 0;
  for (const auto& [key, family] : families) count += family.albums;
  return count;
}

CompilationFold CompilationFold::noting_only() {
  CompilationFold fold;
  fold.folding = false;
  return fold;
}

void CompilationFold::begin_batch() { mark_ = Mark{.next_album_id = next_album_id, .changed = {}}; }

void CompilationFold::keep_batch() { mark_.reset(); }

void CompilationFold::roll_back_batch() {
  if (!mark_) return;
  for (auto change = mark_->changed.rbegin(); change != mark_->changed.rend(); ++change) {
    if (change->second) {
      families.insert_or_assign(change->first, *change->second);
    } else {
      families.erase(change->first);
    }
  }
  next_album_id = mark_->next_album_id;
  mark_.reset();
}

CompilationFold::Family& CompilationFold::family_to_change(const std::string& cluster_key) {
  auto found = families.find(cluster_key);
  if (mark_) {
    mark_->changed.emplace_back(cluster_key,
                                found != families.end() ? std::optional<Family>(found->second) : std::nullopt);
  }
  if (found == families.end()) found = families.emplace(cluster_key, Family{}).first;
  return found->second;
}

namespace {

// The families a fill completed and did not file, by their albums' ids, under the folder's key.
std::string families_to_file_key(std::int64_t folder_id) {
  return "first_fill_families_to_file:" + std::to_string(folder_id);
}

std::vector<std::int64_t> stored_album_ids(std::string_view text) {
  std::vector<std::int64_t> ids;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    std::int64_t id = 0;
    const auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), id);
    if (error == std::errc() && end == item.data() + item.size() && id > 0) ids.push_back(id);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return ids;
}

}  // namespace

Result<bool> fill_has_families_to_file(sqlite::Database& db, const CompilationFold* fold, std::int64_t folder_id) {
  if (fold != nullptr && !fold->splits.empty()) return true;
  auto stored = catalog::read_meta_text(db, families_to_file_key(folder_id));
  if (!stored) return std::move(stored).error();
  return stored->has_value();
}

Status file_folded_families_of_fill(sqlite::Database& db, CompilationFold* fold, std::int64_t folder_id, bool last) {
  const std::string key = families_to_file_key(folder_id);
  auto stored = catalog::read_meta_text(db, key);
  if (!stored) return std::move(stored).error();
  if (!last) {
    if (fold == nullptr) return {};
    std::string text;
    for (const auto& family : fold->families_to_file(false)) {
      if (!text.empty()) text += ',';
      text += std::to_string(family.album);
    }
    if (text.empty()) return stored->has_value() ? catalog::delete_meta_value(db, key) : Status{};
    if (*stored == text) return {};
    return catalog::write_meta_value(db, key, text);
  }
  const std::vector<CompilationFold::ToFile> due =
      fold != nullptr ? fold->families_to_file(true) : std::vector<CompilationFold::ToFile>{};
  std::vector<std::int64_t> albums = *stored ? stored_album_ids(**stored) : std::vector<std::int64_t>{};
  for (const auto& family : due) albums.push_back(family.album);
  std::sort(albums.begin(), albums.end());
  albums.erase(std::unique(albums.begin(), albums.end()), albums.end());
  if (!albums.empty()) {
    if (auto filed = compilations::file_folded_compilations(db, albums); !filed) return filed;
  }
  for (const auto& family : due) fold->note_filed(family.cluster_key);
  return stored->has_value() ? catalog::delete_meta_value(db, key) : Status{};
}

FileNames name_file(const TrackTags& tags, std::optional<std::string> stored_path) {
  FileNames names;
  const std::string title = tags.album.value_or(std::string(kUnknownAlbumTitle));
  names.album_key = identity::album_identity_key_parts(
      title, tags.disc_number, stored_path ? identity::album_folder_identity_token(*stored_path) : std::string());
  names.stored_path = std::move(stored_path);
  names.title_variants = compilations::compilation_title_variants(title);
  names.performers = normalize_people(tags.artists);
  names.composers = normalize_people(tags.composers);
  return names;
}

Status persist_files_in_transaction(sqlite::Database& db, const std::vector<FileTags>& given, MaterializeBatch& batch) {
  auto together = tracks_can_be_written_together(db, batch, given);
  if (!together) return std::move(together).error();
  if (!*together) return persist_files_one_by_one(db, given, batch);
  // Files the caller did not name are named here, from the paths stored now.
  std::vector<FileTags> named_here;
  std::span<const FileTags> files = given;
  if (std::any_of(given.begin(), given.end(), [](const FileTags& file) { return !file.names; })) {
    named_here = given;
    std::vector<std::int64_t> file_ids;
    for (const auto& file : named_here) file_ids.push_back(file.file_id);
    auto paths = stored_file_paths(db, file_ids);
    if (!paths) return std::move(paths).error();
    for (auto& file : named_here) {
      if (file.names) continue;
      const auto path = paths->find(file.file_id);
      file.names = name_file(file.tags, path != paths->end() ? std::optional<std::string>(path->second) : std::nullopt);
    }
    files = named_here;
  }
  // Runs of files written together, each after the one before it as one file after another.
  for (std::size_t first = 0; first < files.size();) {
    auto decisions = decide_compilations_of_run(db, files, first, batch.fold);
    if (!decisions) return std::move(decisions).error();
    const std::size_t end = first + decisions->is_compilation.size();
    const std::span<const FileTags> run = files.subspan(first, end - first);
    first = end;
    if (run.size() >= 2) {
      auto written = persist_new_tracks_together_or_undo(db, run, batch, *decisions);
      if (!written) return std::move(written).error();
      if (*written) continue;
    }
    if (auto persisted = persist_files_one_by_one(db, run, batch); !persisted) return persisted;
  }
  return {};
}

}  // namespace corvane::local::scanner::tags
