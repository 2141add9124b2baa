// One album with its tracks, pages of all tracks, and one track.

#include <nlohmann/json.hpp>

#include "corvane-local/identity/identity.hpp"
#include "corvane-local/identity/stable_ids.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "local_library/boot_catalog_snapshot.hpp"
#include "local_library/album_source_stamp.hpp"
#include "local_library/commands/catalog_reads.hpp"
#include "local_library/commands/library_reads.hpp"
#include "local_library/commands/stable_id.hpp"
#include "local_library/interactive.hpp"
#include "local_library/scan_session.hpp"
#include "local_library/sources.hpp"

namespace corvane::local_library::commands {
namespace {

// A catalogue without per-track credits has no performers: the album artist stands in, and
// no statement names the missing table.
std::string performer_expression(bool has_track_artists) {
  return has_track_artists ? kPerformerExpression : std::string("COALESCE(ar.name, '')");
}

const std::string& album_sql() {
  static const std::string sql =
      "SELECT\n"
      "a.id,\n"
      "COALESCE(a.title, '') AS title,\n"
      "COALESCE(ar.name, '') AS artist_name,\n"
      "a.year,\n"
      "COALESCE(NULLIF(TRIM(a.genre), ''), (SELECT GROUP_CONCAT(gname, ', ') FROM (\n"
      "SELECT g.name AS gname, COUNT(*) AS cnt\nFROM tracks t\nINNER JOIN track_genres tg ON tg.track_id = t.id\n"
      "INNER JOIN genres g ON g.id = tg.genre_id\nWHERE t.album_id = a.id\nGROUP BY g.name\nORDER BY cnt DESC, gname ASC)), '')"
      " AS genre,\n"
      "COALESCE(a.track_count, 0) AS track_count,\n"
      "(SELECT COALESCE(SUM(COALESCE(t.duration_ms, 0)), 0)\nFROM tracks t\nWHERE t.album_id = a.id) AS total_duration,\n"
      "COALESCE(a.cover_art_url, '') AS cover_art_url,\n"
      "COALESCE((SELECT aw.hash FROM artwork aw\nWHERE aw.id = a.artwork_id AND aw.source = 'embedded' LIMIT 1), '')"
      " AS embedded_cover_hash,\n"
      "COALESCE((SELECT aw.hash FROM artwork aw\nWHERE aw.id = a.artwork_id AND aw.source = 'folder' LIMIT 1), '')"
      " AS folder_cover_hash,\n"
      "'' AS format,\nNULL AS bit_depth,\nNULL AS sample_rate,\n"
      "COALESCE(a.created_at, '') AS created_at,\nCOALESCE(a.updated_at, '') AS updated_at,\n"
      "'' AS source_id,\n'' AS machine_id,\n"
      "COALESCE(a.label, '') AS label,\nCOALESCE(a.release_date, '') AS release_date,\n"
      "COALESCE(a.enrichment_attempted_at, '') AS enrichment_attempted_at,\n"
      "COALESCE(ar.biography, '') AS artist_bio,\n"
      "COALESCE(a.cover_art_thumb_hash, '') AS cover_art_thumb_hash,\n"
      "COALESCE((SELECT MIN(f.absolute_path)\nFROM tracks t\nJOIN files f ON f.id = t.file_id\nWHERE t.album_id = a.id), '')"
      " AS sample_file_path,\n"
      "COALESCE(a.identity_key, '') AS identity_key\n"
      "FROM albums a\nLEFT JOIN artists ar ON ar.id = a.album_artist_id\nWHERE a.id = ?1";
  return sql;
}

struct AlbumTrackRow {
  std::int64_t id = 0;
  std::string title;
  std::int64_t track_number = 0, disc_number = 0, duration = 0;
  std::string format;
  std::optional<std::int64_t> bit_depth, sample_rate;
  std::string file_path, machine_id, artist_name, lyrics, lyrics_source, composer;
};

template <typename T>
void read_column(const sqlite::Statement& statement, int column, T& out, std::string& error) {
  if (!error.empty()) return;
  auto value = statement.read<T>(column);
  if (!value) {
    error = value.error().message;
  } else {
    out = std::move(*value);
  }
}

// A value that cannot be read as its type counts as unset.
template <typename T>
std::optional<T> lenient(const sqlite::Statement& statement, int column) {
  if (statement.is_null(column)) return std::nullopt;
  auto value = statement.read<T>(column);
  if (!value) return std::nullopt;
  return *value;
}

}  // namespace

std::uint32_t list_limit(const std::optional<contracts::LocalLibraryListParams>& params, std::uint32_t fallback) {
  if (!params || !params->limit) return fallback;
  return *params->limit == 0 ? 1 : *params->limit;
}

std::uint32_t list_offset(const std::optional<contracts::LocalLibraryListParams>& params) {
  return params ? params->offset.value_or(0) : 0;
}

std::string sql_tracks_by_album(std::string_view composer) {
  return sql_tracks_by_album_with(composer, kPerformerExpression);
}

std::string sql_tracks_by_album_with(std::string_view composer, std::string_view performer) {
  std::string sql = "SELECT\nt.id,\nCOALESCE(t.title, '') AS title,\nCOALESCE(t.track_number, 0) AS track_number,\n"
                    "COALESCE(t.disc_number, 0) AS disc_number,\nCOALESCE(t.duration_ms, 0) / 1000 AS duration,\nUPPER(";
  sql += kFormatExpression;
  sql += ") AS format,\nt.bit_depth,\nt.sample_rate,\nCOALESCE(f.absolute_path, '') AS file_path,\n'' AS machine_id,\n";
  sql += "/*album-open-artist-unwrapped*/";
  sql += performer;
  sql += " AS artist_name,\nCOALESCE(t.lyrics, '') AS lyrics,\nCOALESCE(t.lyrics_source, '') AS lyrics_source,\nCOALESCE(";
  sql += composer;
  sql += ", '') AS composer\nFROM tracks t\nLEFT JOIN albums al ON al.id = t.album_id\n"
         "LEFT JOIN artists ar ON ar.id = al.album_artist_id\nLEFT JOIN files f ON f.id = t.file_id\n"
         "WHERE t.album_id = ?1\n"
         "ORDER BY COALESCE(t.disc_number, 0), COALESCE(t.track_number, 0), COALESCE(t.title, ''), t.id";
  return sql;
}

Result<nlohmann::json> read_album_detail(sqlite::Database& db, std::string_view id) {
  auto resolved = resolve_row_id(db, "album", id);
  if (!resolved) return std::move(resolved).error();
  if (!*resolved) return Error("album not found for id '" + std::string(id) + "'");
  const std::int64_t row_id = **resolved;
  auto statement = db.prepare(album_sql());
  if (!statement) return Error("prepare album query failed: " + statement.error().message);
  if (auto bound = statement->bind_all(row_id); !bound) return Error("album query failed: " + bound.error().message);
  auto has_row = statement->step();
  if (!has_row) return Error("album query failed: " + has_row.error().message);
  if (!*has_row) return Error("album query failed: " + std::string(sqlite::kNoRowsText));
  std::string error;
  std::string title, artist_name, genre, cover_art_url, embedded, folder, created_at, updated_at, label, release_date;
  std::string enrichment_attempted_at, artist_bio, thumb_hash, sample_file_path, identity_key;
  std::optional<std::int64_t> year;
  std::int64_t track_count = 0, total_duration = 0;
  read_column(*statement, 1, title, error);
  read_column(*statement, 2, artist_name, error);
  read_column(*statement, 3, year, error);
  read_column(*statement, 4, genre, error);
  read_column(*statement, 5, track_count, error);
  read_column(*statement, 6, total_duration, error);
  read_column(*statement, 7, cover_art_url, error);
  read_column(*statement, 8, embedded, error);
  read_column(*statement, 9, folder, error);
  read_column(*statement, 13, created_at, error);
  read_column(*statement, 14, updated_at, error);
  read_column(*statement, 17, label, error);
  read_column(*statement, 18, release_date, error);
  read_column(*statement, 19, enrichment_attempted_at, error);
  read_column(*statement, 20, artist_bio, error);
  read_column(*statement, 21, thumb_hash, error);
  read_column(*statement, 22, sample_file_path, error);
  read_column(*statement, 23, identity_key, error);
  if (!error.empty()) return Error("album query failed: " + error);
  statement = Result<sqlite::Statement>(sqlite::Statement());

  auto stored_id = stable_id_for_row(db, "album", row_id);
  if (!stored_id) return std::move(stored_id).error();
  const std::string album_fingerprint = local::stable_ids::fingerprint_album(
      artist_name, title, year, local::identity::identity_key_is_dsd(identity_key));
  const std::string album_id = *stored_id ? **stored_id : make_stable_id("album", album_fingerprint);

  auto registered = sources::read_sources_json();
  std::vector<std::string> paths;
  if (auto membership = album_source_stamp::catalog_membership_paths_for_albums(db, {row_id})) {
    if (auto found = membership->find(row_id); found != membership->end()) paths = found->second;
  }
  if (!sample_file_path.empty() && std::find(paths.begin(), paths.end(), sample_file_path) == paths.end()) {
    paths.push_back(sample_file_path);
  }
  const auto source_id =
      album_source_stamp::source_id_for_catalog_paths(paths, registered ? *registered : std::vector<sources::LibrarySource>{});

  const bool has_track_artists = table_exists(db, "track_artists");
  auto tracks_statement =
      db.prepare(sql_tracks_by_album_with(has_track_artists ? kComposerExpression : "NULL", performer_expression(has_track_artists)));
  if (!tracks_statement) return Error("prepare tracks by album failed: " + tracks_statement.error().message);
  if (auto bound = tracks_statement->bind_all(row_id); !bound) {
    return Error("query tracks by album failed: " + bound.error().message);
  }
  std::vector<AlbumTrackRow> rows;
  while (true) {
    auto next = tracks_statement->step();
    if (!next) return Error("read album track row failed: " + next.error().message);
    if (!*next) break;
    AlbumTrackRow row;
    std::string row_error;
    read_column(*tracks_statement, 0, row.id, row_error);
    read_column(*tracks_statement, 1, row.title, row_error);
    read_column(*tracks_statement, 2, row.track_number, row_error);
    read_column(*tracks_statement, 3, row.disc_number, row_error);
    read_column(*tracks_statement, 4, row.duration, row_error);
    read_column(*tracks_statement, 5, row.format, row_error);
    read_column(*tracks_statement, 6, row.bit_depth, row_error);
    read_column(*tracks_statement, 7, row.sample_rate, row_error);
    read_column(*tracks_statement, 8, row.file_path, row_error);
    read_column(*tracks_statement, 9, row.machine_id, row_error);
    read_column(*tracks_statement, 10, row.artist_name, row_error);
    read_column(*tracks_statement, 11, row.lyrics, row_error);
    read_column(*tracks_statement, 12, row.lyrics_source, row_error);
    read_column(*tracks_statement, 13, row.composer, row_error);
    if (!row_error.empty()) return Error("read album track row failed: " + row_error);
    rows.push_back(std::move(row));
  }
  std::vector<std::int64_t> track_ids;
  for (const auto& row : rows) track_ids.push_back(row.id);
  auto track_stable_ids = stable_ids_for_rows(db, "track", track_ids);
  if (!track_stable_ids) return std::move(track_stable_ids).error();

  nlohmann::json tracks = nlohmann::json::array();
  for (const auto& row : rows) {
    nlohmann::json track;
    auto found = track_stable_ids->find(row.id);
    track["id"] = found != track_stable_ids->end()
                      ? found->second
                      : make_stable_id("track", local::stable_ids::fingerprint_track(album_fingerprint, row.disc_number,
                                                                                      row.track_number, row.title));
    track["title"] = row.title;
    track["track_number"] = row.track_number;
    track["disc_number"] = row.disc_number;
    track["duration"] = row.duration;
    track["format"] = text_or_null(row.format);
    track["bit_depth"] = optional_number(row.bit_depth);
    track["sample_rate"] = optional_number(row.sample_rate);
    track["file_path"] = text_or_null(row.file_path);
    track["machine_id"] = json_machine_id(row.machine_id);
    track["artist"] = text_or_null(row.artist_name);
    track["composer"] = text_or_null(row.composer);
    track["lyrics"] = text_or_null(row.lyrics);
    track["lyrics_source"] = text_or_null(row.lyrics_source);
    tracks.push_back(std::move(track));
  }
  nlohmann::json album;
  album["id"] = album_id;
  album["album_key"] = album_id;
  album["title"] = title;
  album["artist_name"] = artist_name;
  album["year"] = optional_number(year);
  album["genre"] = text_or_null(genre);
  album["track_count"] = track_count;
  album["total_duration"] = total_duration;
  album["cover_art_url"] = text_or_null(cover_art_url);
  album["embedded_cover_hash"] = text_or_null(embedded);
  album["folder_cover_hash"] = text_or_null(folder);
  album["cover_art_thumb_hash"] = text_or_null(thumb_hash);
  album["format"] = nullptr;
  album["bit_depth"] = nullptr;
  album["sample_rate"] = nullptr;
  album["created_at"] = created_at;
  album["updated_at"] = updated_at;
  album["source_id"] = source_id ? nlohmann::json(*source_id) : nlohmann::json(nullptr);
  album["machine_id"] = json_machine_id("");
  album["label"] = text_or_null(label);
  album["release_date"] = text_or_null(release_date);
  album["enrichment_attempted_at"] = text_or_null(enrichment_attempted_at);
  album["artist_bio"] = text_or_null(artist_bio);
  album["sample_file_path"] = text_or_null(sample_file_path);
  album["library_folder_path"] = library_folder_path_from_sample(sample_file_path);
  auto version = catalog_version(db);
  if (!version) return std::move(version).error();
  return nlohmann::json{{"success", true}, {"album", std::move(album)}, {"tracks", std::move(tracks)}, {"version", *version}};
}

Result<nlohmann::json> read_track_page(sqlite::Database& db, const std::optional<contracts::LocalLibraryListParams>& params) {
  const std::uint32_t limit = std::min(list_limit(params, kListDefaultLimit), kTrackPageMaxLimit);
  const std::uint32_t offset = list_offset(params);
  const std::string sql =
      "SELECT\nt.id,\nCOALESCE(t.title, '') AS title,\n" + performer_expression(table_exists(db, "track_artists")) +
      " AS artist_name,\nCOALESCE(al.title, '') AS album_title,\nCOALESCE(t.duration_ms, 0) / 1000 AS duration,\nUPPER(" +
      kFormatExpression +
      ") AS format,\nt.bit_depth,\nt.sample_rate,\nCOALESCE(f.absolute_path, '') AS file_path,\n'' AS machine_id,\n"
      "COALESCE(t.track_number, 0) AS track_number,\nCOALESCE(t.disc_number, 0) AS disc_number,\nal.id AS album_id\n"
      "FROM tracks t\nLEFT JOIN albums al ON al.id = t.album_id\nLEFT JOIN artists ar ON ar.id = al.album_artist_id\n"
      "LEFT JOIN files f ON f.id = t.file_id\n"
      "ORDER BY COALESCE(ar.name, ''), COALESCE(al.title, ''), COALESCE(t.disc_number, 0), COALESCE(t.track_number, 0), "
      "COALESCE(t.title, ''), t.id\nLIMIT ?1 OFFSET ?2";
  auto statement = db.prepare(sql);
  if (!statement) return Error("prepare tracks query failed: " + statement.error().message);
  if (auto bound = statement->bind_all(static_cast<std::int64_t>(limit), static_cast<std::int64_t>(offset)); !bound) {
    return Error("query tracks failed: " + bound.error().message);
  }
  nlohmann::json page = nlohmann::json::array();
  std::map<std::int64_t, std::string> album_fingerprints;
  while (true) {
    auto has_row = statement->step();
    if (!has_row) return Error("read track row failed: " + has_row.error().message);
    if (!*has_row) break;
    std::string error, title, artist, album_title, format, file_path, machine_id;
    std::int64_t id = 0, duration = 0, track_number = 0, disc_number = 0;
    std::optional<std::int64_t> bit_depth, sample_rate, album_id;
    read_column(*statement, 0, id, error);
    read_column(*statement, 1, title, error);
    read_column(*statement, 2, artist, error);
    read_column(*statement, 3, album_title, error);
    read_column(*statement, 4, duration, error);
    read_column(*statement, 5, format, error);
    read_column(*statement, 6, bit_depth, error);
    read_column(*statement, 7, sample_rate, error);
    read_column(*statement, 8, file_path, error);
    read_column(*statement, 9, machine_id, error);
    read_column(*statement, 10, track_number, error);
    read_column(*statement, 11, disc_number, error);
    read_column(*statement, 12, album_id, error);
    if (!error.empty()) return Error("read track row failed: " + error);
    auto stored = stable_id_for_row(db, "track", id);
    if (!stored) return std::move(stored).error();
    std::string track_id;
    if (*stored) {
      track_id = **stored;
    } else {
      std::string album_fp = "unknown";
      if (album_id) {
        auto fp = db.query_optional<std::string>(
            "SELECT fingerprint FROM stable_ids WHERE entity_type = 'album' AND row_id = ?1", *album_id);
        if (!fp) return Error("fetch track album fp failed: " + fp.error().message);
        if (*fp) album_fp = **fp;
      }
      track_id = make_stable_id("track", local::stable_ids::fingerprint_track(album_fp, disc_number, track_number, title));
    }
    nlohmann::json track;
    track["id"] = track_id;
    track["title"] = title;
    track["artist"] = text_or_null(artist);
    track["artist_name"] = text_or_null(artist);
    track["album"] = text_or_null(album_title);
    track["album_title"] = text_or_null(album_title);
    track["duration"] = duration;
    track["format"] = text_or_null(format);
    track["bit_depth"] = optional_number(bit_depth);
    track["sample_rate"] = optional_number(sample_rate);
    track["file_path"] = text_or_null(file_path);
    track["machine_id"] = json_machine_id(machine_id);
    track["track_number"] = track_number;
    track["disc_number"] = disc_number;
    page.push_back(std::move(track));
  }
  const std::int64_t total = db.query_one<std::int64_t>("SELECT COUNT(*) FROM tracks").value_or(0);
  auto version = catalog_version(db);
  if (!version) return std::move(version).error();
  return nlohmann::json{{"tracks", page}, {"items", page}, {"total", total}, {"version", *version}};
}

Result<nlohmann::json> read_single_track(sqlite::Database& db, std::string_view id) {
  auto resolved = resolve_row_id(db, "track", id);
  if (!resolved) return std::move(resolved).error();
  if (!*resolved) return Error("track not found for id '" + std::string(id) + "'");
  const std::int64_t row_id = **resolved;
  auto stored = stable_id_for_row(db, "track", row_id);
  if (!stored) return std::move(stored).error();
  if (!*stored) return Error("track stable id missing for row " + std::to_string(row_id));
  const std::string sql = "SELECT\nt.title,\nCOALESCE(t.duration_ms, 0) / 1000,\nUPPER(" + kFormatExpression +
                          "),\nt.bit_depth,\nt.sample_rate,\nCOALESCE(f.absolute_path, ''),\n'' AS machine_id,\n"
                          "t.track_number,\nt.disc_number,\n" + performer_expression(table_exists(db, "track_artists")) +
                          ",\nCOALESCE(al.title, '')\nFROM tracks t\nLEFT JOIN albums al ON al.id = t.album_id\n"
                          "LEFT JOIN artists ar ON ar.id = al.album_artist_id\nLEFT JOIN files f ON f.id = t.file_id\n"
                          "WHERE t.id = ?1\nLIMIT 1";
  auto statement = db.prepare(sql);
  if (!statement) return Error("prepare local_library_get_track failed: " + statement.error().message);
  if (auto bound = statement->bind_all(row_id); !bound) return Error("load track row failed: " + bound.error().message);
  auto has_row = statement->step();
  if (!has_row) return Error("load track row failed: " + has_row.error().message);
  if (!*has_row) return Error("load track row failed: " + std::string(sqlite::kNoRowsText));
  auto text = [&](int column) { return lenient<std::string>(*statement, column); };
  auto number = [&](int column) { return optional_number(lenient<std::int64_t>(*statement, column)); };
  auto nullable_text = [&](int column) {
    auto value = text(column);
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
  };
  const std::string artist = text(9).value_or("");
  const std::string album = text(10).value_or("");
  nlohmann::json track;
  track["id"] = **stored;
  track["title"] = text(0).value_or("");
  track["artist"] = text_or_null(artist);
  track["artist_name"] = text_or_null(artist);
  track["album"] = text_or_null(album);
  track["album_title"] = text_or_null(album);
  track["duration"] = number(1);
  track["format"] = nullable_text(2);
  track["bit_depth"] = number(3);
  track["sample_rate"] = number(4);
  track["file_path"] = nullable_text(5);
  track["machine_id"] = nullable_text(6);
  track["track_number"] = number(7);
  track["disc_number"] = number(8);
  statement = Result<sqlite::Statement>(sqlite::Statement());
  auto version = catalog_version(db);
  if (!version) return std::move(version).error();
  return nlohmann::json{{"success", true}, {"track", std::move(track)}, {"version", *version}};
}

Result<nlohmann::json> local_library_get_album(std::string_view id) {
  constexpr std::string_view kCommand = "local_library_get_album";
  const auto started = std::chrono::steady_clock::now();
  log_entry(kCommand);
  if (boot_catalog_snapshot::provisional_answers_apply()) {
    std::string refused = boot_catalog_snapshot::provisional_catalog_action_error("open album detail");
    log_err(kCommand, started, refused);
    return Error(std::move(refused));
  }
  interactive::CatalogReadInFlight in_flight;
  const std::string owned(id);
  auto reply = with_priority_catalog_read<nlohmann::json>([&](sqlite::Database& db) { return read_album_detail(db, owned); });
  reply ? log_ok(kCommand, started) : log_err(kCommand, started, reply.error().message);
  return reply;
}

Result<nlohmann::json> local_library_get_tracks(const std::optional<contracts::LocalLibraryListParams>& params) {
  constexpr std::string_view kCommand = "local_library_get_tracks";
  const auto started = std::chrono::steady_clock::now();
  log_entry(kCommand);
  auto reply = with_catalog_read<nlohmann::json>([&](sqlite::Database& db) { return read_track_page(db, params); });
  reply ? log_ok(kCommand, started) : log_err(kCommand, started, reply.error().message);
  return reply;
}

Result<nlohmann::json> local_library_get_track(std::string_view id) {
  constexpr std::string_view kCommand = "local_library_get_track";
  const auto started = std::chrono::steady_clock::now();
  log_entry(kCommand);
  if (boot_catalog_snapshot::provisional_answers_apply()) {
    std::string refused = boot_catalog_snapshot::provisional_catalog_action_error("play track");
    log_err(kCommand, started, refused);
    return Error(std::move(refused));
  }
  interactive::CatalogReadInFlight in_flight;
  const std::string owned(id);
  auto reply = with_priority_catalog_read<nlohmann::json>([&](sqlite::Database& db) { return read_single_track(db, owned); });
  reply ? log_ok(kCommand, started) : log_err(kCommand, started, reply.error().message);
  return reply;
}

}  // namespace corvane::local_library::commands
