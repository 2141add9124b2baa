// Artist pages and artist detail; label and composer pages.

#include <charconv>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "corvane-local/catalog/artist_label_reads.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "local_library/commands/catalog_reads.hpp"
#include "local_library/commands/catalog_stats.hpp"
#include "local_library/commands/library_reads.hpp"
#include "local_library/commands/stable_id.hpp"

namespace corvane::local_library::commands {
namespace {

using local::artist_label_reads::AlbumGroupRow;
using local::artist_label_reads::ArtistListRow;

Result<std::string> artist_stable_id(sqlite::Database& db, std::int64_t row_id, const std::string& name) {
  auto stored = stable_id_for_row(db, "artist", row_id);
  if (!stored) return std::move(stored).error();
  return *stored ? **stored : make_stable_id("artist", fingerprint_artist(name));
}

// An artist as the artist page lists it; the detail adds the biography.
nlohmann::json artist_json(const ArtistListRow& row, const std::string& stable_id) {
  return nlohmann::json{{"id", stable_id},
                        {"name", row.name},
                        {"image_url", text_or_null(row.image_url)},
                        {"image_source", text_or_null(row.image_source)},
                        {"enrichment_attempted_at", text_or_null(row.enrichment_attempted_at)},
                        {"album_count", row.album_count},
                        {"track_count", row.track_count}};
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
  local::sql::StagedRows<AlbumGroupRow> (*read_page)(sqlite::Database&, std::int64_t, std::int64_t);
  Result<std::int64_t> (*count)(sqlite::Database&);
  std::string_view noun;  // "labels" / "label"
  std::string_view row_noun;
  bool with_track_count = false;
};

Result<nlohmann::json> read_grouped_list(sqlite::Database& db, const std::optional<contracts::LocalLibraryListParams>& params,
                                         bool source_present, const GroupedList& list) {
  nlohmann::json page = nlohmann::json::array();
  std::int64_t total = 0;
  if (source_present) {
    auto read = list.read_page(db, static_cast<std::int64_t>(list_limit(params, kListDefaultLimit)),
                               static_cast<std::int64_t>(list_offset(params)));
    if (read.failure) {
      const std::string prepare_failed = "prepare " + std::string(list.noun) + " query failed: ";
      const std::string query_failed = "query " + std::string(list.noun) + " failed: ";
      const std::string row_failed = "read " + std::string(list.row_noun) + " row failed: ";
      return Error(local::sql::failure_text(*read.failure, {prepare_failed, query_failed, row_failed, row_failed}));
    }
    for (const AlbumGroupRow& row : read.rows) {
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
    total = list.count(db).value_or(0);
  }
  auto version = catalog_version(db);
  if (!version) return std::move(version).error();
  return nlohmann::json{{std::string(list.key), page}, {"items", page}, {"total", total}, {"version", *version}};
}

template <typename Read>
Result<nlohmann::json> run_list_command(local_core_adapter::LocalCoreHandle& core, std::string_view command, Read read) {
  const auto started = std::chrono::steady_clock::now();
  log_entry(command);
  auto reply = with_catalog_read<nlohmann::json>(core, read);
  reply ? log_ok(command, started) : log_err(command, started, reply.error().message);
  return reply;
}

}  // namespace

Result<nlohmann::json> read_artist_page(sqlite::Database& db, const std::optional<contracts::LocalLibraryListParams>& params) {
  auto read = local::artist_label_reads::read_artist_page(db, table_exists(db, "track_artists"),
                                                         static_cast<std::int64_t>(list_limit(params, kListDefaultLimit)),
                                                         static_cast<std::int64_t>(list_offset(params)));
  if (read.failure) {
    return Error(local::sql::failure_text(*read.failure, {"prepare artists query failed: ", "query artists failed: ",
                                                        "read artist row failed: ", "read artist row failed: "}));
  }
  nlohmann::json page = nlohmann::json::array();
  for (const ArtistListRow& row : read.rows) {
    auto id = artist_stable_id(db, row.id, row.name);
    if (!id) return std::move(id).error();
    page.push_back(artist_json(row, *id));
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
  auto row = local::artist_label_reads::read_artist_detail(db, table_exists(db, "track_artists"), **resolved);
  if (!row) return Error("artist query failed: " + row.error().message);
  auto stable = artist_stable_id(db, row->id, row->name);
  if (!stable) return std::move(stable).error();
  auto version = catalog_version(db);
  if (!version) return std::move(version).error();
  nlohmann::json artist = artist_json(*row, *stable);
  artist["biography"] = text_or_null(row->biography);
  return nlohmann::json{{"success", true}, {"artist", std::move(artist)}, {"version", *version}};
}

Result<nlohmann::json> read_label_page(sqlite::Database& db, const std::optional<contracts::LocalLibraryListParams>& params) {
  const bool present = table_exists(db, "albums") && column_exists(db, "albums", "record_label");
  return read_grouped_list(db, params, present,
                           GroupedList{"labels", local::artist_label_reads::read_label_groups,
                                       local::artist_label_reads::count_label_groups, "labels", "label", false});
}

Result<nlohmann::json> read_composer_page(sqlite::Database& db, const std::optional<contracts::LocalLibraryListParams>& params) {
  return read_grouped_list(db, params, table_exists(db, "track_artists"),
                           GroupedList{"composers", local::artist_label_reads::read_composer_groups,
                                       local::artist_label_reads::count_composer_groups, "composers", "composer", true});
}

Result<nlohmann::json> local_library_get_artists(local_core_adapter::LocalCoreHandle& core,
                                                 const std::optional<contracts::LocalLibraryListParams>& params) {
  return run_list_command(core, "local_library_get_artists", [&](sqlite::Database& db) { return read_artist_page(db, params); });
}

Result<nlohmann::json> local_library_get_artist(local_core_adapter::LocalCoreHandle& core, std::string_view id) {
  const std::string owned(id);
  return run_list_command(core, "local_library_get_artist", [&](sqlite::Database& db) { return read_artist_detail(db, owned); });
}

Result<nlohmann::json> local_library_get_labels(local_core_adapter::LocalCoreHandle& core,
                                                const std::optional<contracts::LocalLibraryListParams>& params) {
  return run_list_command(core, "local_library_get_labels", [&](sqlite::Database& db) { return read_label_page(db, params); });
}

Result<nlohmann::json> local_library_get_composers(local_core_adapter::LocalCoreHandle& core,
                                                   const std::optional<contracts::LocalLibraryListParams>& params) {
  return run_list_command(core, "local_library_get_composers", [&](sqlite::Database& db) { return read_composer_page(db, params); });
}

}  // namespace corvane::local_library::commands
