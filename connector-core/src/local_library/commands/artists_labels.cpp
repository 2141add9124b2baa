// Artist pages and artist detail; label and composer pages.

#include <charconv>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "local_library/commands/catalog_reads.hpp"
#include "local_library/commands/catalog_stats.hpp"
#include "local_library/commands/library_reads.hpp"
#include "local_library/commands/stable_id.hpp"

namespace corvane::local_library::commands {
namespace {

constexpr std::string_view kArtistColumns =
    "SELECT\nar.id,\nCOALESCE(ar.name, '') AS name,\nCOALESCE(ar.image_url, '') AS image_url,\n"
    "COALESCE(ar.image_source, '') AS image_source,\n";
constexpr std::string_view kTrackCountCredits = "(SELECT COUNT(*) FROM track_artists ta WHERE ta.artist_id = ar.id) AS track_count";
constexpr std::string_view kTrackCountAlbums =
    "(SELECT COUNT(*) FROM tracks t JOIN albums a ON t.album_id = a.id WHERE a.album_artist_id = ar.id) AS track_count";

std::string artist_page_sql(bool credits) {
  std::string sql(kArtistColumns);
  sql += "COALESCE(ar.enrichment_attempted_at, '') AS enrichment_attempted_at,\n"
         "(SELECT COUNT(*) FROM albums a WHERE a.album_artist_id = ar.id\n"
         "AND EXISTS (SELECT 1 FROM tracks t WHERE t.album_id = a.id)) AS album_count,\n";
  sql += credits ? kTrackCountCredits : kTrackCountAlbums;
  sql += "\nFROM artists ar\nWHERE EXISTS (\nSELECT 1 FROM albums a\nWHERE a.album_artist_id = ar.id\n"
         "AND EXISTS (SELECT 1 FROM tracks t WHERE t.album_id = a.id)\n)\n";
  if (credits) sql += "OR EXISTS (\nSELECT 1 FROM track_artists ta\nINNER JOIN tracks t ON t.id = ta.track_id\nWHERE ta.artist_id = ar.id\n)\n";
  // The row id ends the order, so artists with equal names keep one order across pages.
  sql += "ORDER BY COALESCE(ar.name, ''), ar.id\nLIMIT ?1 OFFSET ?2";
  return sql;
}

std::string artist_detail_sql(bool credits) {
  std::string sql(kArtistColumns);
  sql += "COALESCE(ar.biography, '') AS biography,\nCOALESCE(ar.enrichment_attempted_at, '') AS enrichment_attempted_at,\n"
         "(SELECT COUNT(*) FROM albums a WHERE a.album_artist_id = ar.id) AS album_count,\n";
  sql += credits ? kTrackCountCredits : kTrackCountAlbums;
  sql += "\nFROM artists ar WHERE ar.id = ?1";
  return sql;
}

Result<std::string> artist_stable_id(sqlite::Database& db, std::int64_t row_id, const std::string& name) {
  auto stored = stable_id_for_row(db, "artist", row_id);
  if (!stored) return std::move(stored).error();
  return *stored ? **stored : make_stable_id("artist", fingerprint_artist(name));
}

// Reads the columns `first`.. as text, then two counts.
struct ArtistRow {
  std::int64_t id = 0;
  std::vector<std::string> texts;
  std::int64_t album_count = 0, track_count = 0;
};

Result<ArtistRow> read_artist_row(const sqlite::Statement& statement, std::size_t text_count) {
  ArtistRow row;
  auto id = statement.read<std::int64_t>(0);
  if (!id) return std::move(id).error();
  row.id = *id;
  for (std::size_t i = 0; i < text_count; ++i) {
    auto text = statement.read<std::string>(static_cast<int>(i + 1));
    if (!text) return std::move(text).error();
    row.texts.push_back(std::move(*text));
  }
  auto albums = statement.read<std::int64_t>(static_cast<int>(text_count + 1));
  if (!albums) return std::move(albums).error();
  auto tracks = statement.read<std::int64_t>(static_cast<int>(text_count + 2));
  if (!tracks) return std::move(tracks).error();
  row.album_count = *albums;
  row.track_count = *tracks;
  return row;
}

std::vector<std::int64_t> parse_row_ids(const std::optional<std::string>& list) {
  std::vector<std::int64_t> ids;
  if (!list) return ids;
  std::string_view rest = *list;
  while (true) {
    const auto comma = rest.find(',');
    std::string_view piece = ascii::trim(rest.substr(0, comma));
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (!piece.empty() && error == std::errc() && end == piece.data() + piece.size()) ids.push_back(value);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return ids;
}

nlohmann::json album_stable_ids(sqlite::Database& db, const std::optional<std::string>& list) {
  nlohmann::json ids = nlohmann::json::array();
  for (std::int64_t row_id : parse_row_ids(list)) {
    auto stored = stable_id_for_row(db, "album", row_id);
    if (stored && *stored) ids.push_back(**stored);
  }
  return ids;
}

struct GroupedList {
  std::string_view key;
  std::string page_sql;
  std::string count_sql;
  std::string_view noun;  // "labels" / "label"
  std::string_view row_noun;
  bool with_track_count = false;
};

Result<nlohmann::json> read_grouped_list(sqlite::Database& db, const std::optional<contracts::LocalLibraryListParams>& params,
                                         bool source_present, const GroupedList& list) {
  nlohmann::json page = nlohmann::json::array();
  std::int64_t total = 0;
  if (source_present) {
    auto statement = db.prepare(list.page_sql);
    if (!statement) return Error("prepare " + std::string(list.noun) + " query failed: " + statement.error().message);
    if (auto bound = statement->bind_all(static_cast<std::int64_t>(list_limit(params, kListDefaultLimit)),
                                         static_cast<std::int64_t>(list_offset(params)));
        !bound) {
      return Error("query " + std::string(list.noun) + " failed: " + bound.error().message);
    }
    struct Row {
      std::string name;
      std::int64_t album_count = 0, track_count = 0;
      std::optional<std::string> album_row_ids;
    };
    std::vector<Row> rows;
    const std::string row_failed = "read " + std::string(list.row_noun) + " row failed: ";
    while (true) {
      auto has_row = statement->step();
      if (!has_row) return Error(row_failed + has_row.error().message);
      if (!*has_row) break;
      Row row;
      int column = 0;
      auto name = statement->read<std::string>(column++);
      if (!name) return Error(row_failed + name.error().message);
      auto albums = statement->read<std::int64_t>(column++);
      if (!albums) return Error(row_failed + albums.error().message);
      if (list.with_track_count) {
        auto tracks = statement->read<std::int64_t>(column++);
        if (!tracks) return Error(row_failed + tracks.error().message);
        row.track_count = *tracks;
      }
      auto ids = statement->read<std::optional<std::string>>(column);
      if (!ids) return Error(row_failed + ids.error().message);
      row.name = std::move(*name);
      row.album_count = *albums;
      row.album_row_ids = std::move(*ids);
      rows.push_back(std::move(row));
    }
    statement = Result<sqlite::Statement>(sqlite::Statement());
    for (const Row& row : rows) {
      nlohmann::json entry;
      entry["name"] = row.name;
      entry["album_count"] = row.album_count;
      if (list.with_track_count) {
        entry["track_count"] = row.track_count;
      } else {
        entry["count"] = row.album_count;
      }
      entry["album_ids"] = album_stable_ids(db, row.album_row_ids);
      page.push_back(std::move(entry));
    }
    total = db.query_one<std::int64_t>(list.count_sql).value_or(0);
  }
  auto version = catalog_version(db);
  if (!version) return std::move(version).error();
  return nlohmann::json{{std::string(list.key), page}, {"items", page}, {"total", total}, {"version", *version}};
}

template <typename Read>
Result<nlohmann::json> run_list_command(std::string_view command, Read read) {
  const auto started = std::chrono::steady_clock::now();
  log_entry(command);
  auto reply = with_catalog_read<nlohmann::json>(read);
  reply ? log_ok(command, started) : log_err(command, started, reply.error().message);
  return reply;
}

}  // namespace

Result<nlohmann::json> read_artist_page(sqlite::Database& db, const std::optional<contracts::LocalLibraryListParams>& params) {
  auto statement = db.prepare(artist_page_sql(table_exists(db, "track_artists")));
  if (!statement) return Error("prepare artists query failed: " + statement.error().message);
  if (auto bound = statement->bind_all(static_cast<std::int64_t>(list_limit(params, kListDefaultLimit)),
                                       static_cast<std::int64_t>(list_offset(params)));
      !bound) {
    return Error("query artists failed: " + bound.error().message);
  }
  std::vector<ArtistRow> rows;
  while (true) {
    auto has_row = statement->step();
    if (!has_row) return Error("read artist row failed: " + has_row.error().message);
    if (!*has_row) break;
    auto row = read_artist_row(*statement, 4);
    if (!row) return Error("read artist row failed: " + row.error().message);
    rows.push_back(std::move(*row));
  }
  statement = Result<sqlite::Statement>(sqlite::Statement());
  nlohmann::json page = nlohmann::json::array();
  for (const ArtistRow& row : rows) {
    auto id = artist_stable_id(db, row.id, row.texts[0]);
    if (!id) return std::move(id).error();
    page.push_back(nlohmann::json{{"id", *id},
                                  {"name", row.texts[0]},
                                  {"image_url", text_or_null(row.texts[1])},
                                  {"image_source", text_or_null(row.texts[2])},
                                  {"enrichment_attempted_at", text_or_null(row.texts[3])},
                                  {"album_count", row.album_count},
                                  {"track_count", row.track_count}});
  }
  auto stats = catalog_stats(db);
  if (!stats) return std::move(stats).error();
  auto version = catalog_version(db);
  if (!version) return std::move(version).error();
  return nlohmann::json{{"artists", page}, {"items", page}, {"total", stats->artists}, {"version", *version}};
}

Result<nlohmann::json> read_artist_detail(sqlite::Database& db, std::string_view id) {
  auto resolved = resolve_row_id(db, "artist", id);
  if (!resolved) return std::move(resolved).error();
  if (!*resolved) return Error("artist not found for id '" + std::string(id) + "'");
  auto statement = db.prepare(artist_detail_sql(table_exists(db, "track_artists")));
  if (!statement) return Error("artist query failed: " + statement.error().message);
  if (auto bound = statement->bind_all(**resolved); !bound) return Error("artist query failed: " + bound.error().message);
  auto has_row = statement->step();
  if (!has_row) return Error("artist query failed: " + has_row.error().message);
  if (!*has_row) return Error("artist query failed: " + std::string(sqlite::kNoRowsText));
  auto row = read_artist_row(*statement, 5);
  if (!row) return Error("artist query failed: " + row.error().message);
  statement = Result<sqlite::Statement>(sqlite::Statement());
  auto stable = artist_stable_id(db, row->id, row->texts[0]);
  if (!stable) return std::move(stable).error();
  auto version = catalog_version(db);
  if (!version) return std::move(version).error();
  nlohmann::json artist{{"id", *stable},
                        {"name", row->texts[0]},
                        {"image_url", text_or_null(row->texts[1])},
                        {"image_source", text_or_null(row->texts[2])},
                        {"biography", text_or_null(row->texts[3])},
                        {"enrichment_attempted_at", text_or_null(row->texts[4])},
                        {"album_count", row->album_count},
                        {"track_count", row->track_count}};
  return nlohmann::json{{"success", true}, {"artist", std::move(artist)}, {"version", *version}};
}

Result<nlohmann::json> read_label_page(sqlite::Database& db, const std::optional<contracts::LocalLibraryListParams>& params) {
  const bool present = table_exists(db, "albums") && column_exists(db, "albums", "record_label");
  return read_grouped_list(
      db, params, present,
      GroupedList{"labels",
                  "SELECT\nTRIM(record_label) AS name,\nCOUNT(*) AS album_count,\nGROUP_CONCAT(id) AS album_row_ids\n"
                  "FROM albums\nWHERE record_label IS NOT NULL AND TRIM(record_label) != ''\nGROUP BY TRIM(record_label)\n"
                  "ORDER BY TRIM(record_label)\nLIMIT ?1 OFFSET ?2",
                  "SELECT COUNT(*) FROM (\nSELECT TRIM(record_label) FROM albums\n"
                  "WHERE record_label IS NOT NULL AND TRIM(record_label) != ''\nGROUP BY TRIM(record_label)\n)",
                  "labels", "label", false});
}

Result<nlohmann::json> read_composer_page(sqlite::Database& db, const std::optional<contracts::LocalLibraryListParams>& params) {
  return read_grouped_list(
      db, params, table_exists(db, "track_artists"),
      GroupedList{"composers",
                  "SELECT\nar.name,\nCOUNT(DISTINCT t.album_id) AS album_count,\nCOUNT(*) AS track_count,\n"
                  "GROUP_CONCAT(DISTINCT t.album_id) AS album_row_ids\nFROM track_artists ta\n"
                  "INNER JOIN artists ar ON ar.id = ta.artist_id\nINNER JOIN tracks t ON t.id = ta.track_id\n"
                  "WHERE ta.role = 'composer' AND TRIM(COALESCE(ar.name, '')) != ''\nGROUP BY ar.name\nORDER BY ar.name\n"
                  "LIMIT ?1 OFFSET ?2",
                  "SELECT COUNT(*) FROM (\nSELECT ar.name\nFROM track_artists ta\n"
                  "INNER JOIN artists ar ON ar.id = ta.artist_id\n"
                  "WHERE ta.role = 'composer' AND TRIM(COALESCE(ar.name, '')) != ''\nGROUP BY ar.name\n)",
                  "composers", "composer", true});
}

Result<nlohmann::json> local_library_get_artists(const std::optional<contracts::LocalLibraryListParams>& params) {
  return run_list_command("local_library_get_artists", [&](sqlite::Database& db) { return read_artist_page(db, params); });
}

Result<nlohmann::json> local_library_get_artist(std::string_view id) {
  const std::string owned(id);
  return run_list_command("local_library_get_artist", [&](sqlite::Database& db) { return read_artist_detail(db, owned); });
}

Result<nlohmann::json> local_library_get_labels(const std::optional<contracts::LocalLibraryListParams>& params) {
  return run_list_command("local_library_get_labels", [&](sqlite::Database& db) { return read_label_page(db, params); });
}

Result<nlohmann::json> local_library_get_composers(const std::optional<contracts::LocalLibraryListParams>& params) {
  return run_list_command("local_library_get_composers", [&](sqlite::Database& db) { return read_composer_page(db, params); });
}

}  // namespace corvane::local_library::commands
