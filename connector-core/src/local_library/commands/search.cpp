// The library search: full-text hits from the engine, given stable ids inside a governed read.

#include <nlohmann/json.hpp>

#include "corvane-local/catalog/album_track_file_rows.hpp"
#include "corvane-local/identity/identity.hpp"
#include "corvane-local/identity/stable_ids.hpp"
#include "lib/icu/unicode_text.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "local_library/commands/catalog_reads.hpp"
#include "local_library/commands/library_reads.hpp"
#include "local_library/commands/stable_id.hpp"
#include "local_library/reads/adapter_track_json.hpp"
#include "local_library/reads/interactive.hpp"
#include "local_library/scan_orchestration/scan_session.hpp"

namespace corvane::local_library::commands {
namespace {

// An album without a stored stable id answers the one its ingest writes.
Result<std::string> unstored_album_stable_id(sqlite::Database& db, const local::model::AlbumSummary& album) {
  auto key = local::album_track_file_rows::read_album_identity_key(db, album.id);
  if (!key) return std::move(key).error();
  const bool is_dsd = key->has_value() && local::identity::identity_key_is_dsd(**key);
  return make_stable_id("album", local::stable_ids::fingerprint_album(album.album_artist_name.value_or(""), album.title,
                                                                      album.year, is_dsd));
}

nlohmann::json album_summary_json(const local::model::AlbumSummary& album, const std::string& id) {
  const std::string artist = album.album_artist_name.value_or("");
  nlohmann::json object;
  object["id"] = id;
  object["album_key"] = id;
  object["title"] = album.title;
  object["artist_name"] = text_or_null(artist);
  object["year"] = optional_number(album.year);
  object["track_count"] = album.track_count.value_or(0);
  return object;
}

}  // namespace

Result<nlohmann::json> adapter_search_results_to_json(sqlite::Database& db, local_core_adapter::SearchAnswer hits) {
  auto& [tracks, albums, artists] = hits;
  std::vector<std::int64_t> artist_ids, album_ids, track_ids;
  for (const auto& artist : artists) artist_ids.push_back(artist.id);
  for (const auto& album : albums) album_ids.push_back(album.id);
  for (const auto& track : tracks) track_ids.push_back(track.track.id);
  auto artist_map = stable_ids_for_rows(db, "artist", artist_ids);
  if (!artist_map) return std::move(artist_map).error();
  auto album_map = stable_ids_for_rows(db, "album", album_ids);
  if (!album_map) return std::move(album_map).error();
  auto track_map = stable_ids_for_rows(db, "track", track_ids);
  if (!track_map) return std::move(track_map).error();
  nlohmann::json artist_objects = nlohmann::json::array();
  for (const auto& artist : artists) {
    auto found = artist_map->find(artist.id);
    artist_objects.push_back(
        nlohmann::json{{"id", found != artist_map->end() ? found->second : "local:artist:" + artist.name},
                       {"name", artist.name}});
  }
  nlohmann::json album_objects = nlohmann::json::array();
  for (const auto& album : albums) {
    if (auto found = album_map->find(album.id); found != album_map->end()) {
      album_objects.push_back(album_summary_json(album, found->second));
      continue;
    }
    auto id = unstored_album_stable_id(db, album);
    if (!id) return std::move(id).error();
    album_objects.push_back(album_summary_json(album, *id));
  }
  nlohmann::json track_objects = nlohmann::json::array();
  for (const auto& track : tracks) track_objects.push_back(fts_search_json::adapter_track_to_json(track, *track_map));
  auto version = catalog_version(db);
  if (!version) return std::move(version).error();
  return nlohmann::json{{"artists", std::move(artist_objects)},
                        {"albums", std::move(album_objects)},
                        {"tracks", std::move(track_objects)},
                        {"version", *version}};
}

Result<nlohmann::json> local_library_search(local_core_adapter::LocalCoreHandle& core,
                                            const contracts::LocalLibrarySearchParams& params) {
  constexpr std::string_view kCommand = "local_library_search";
  const auto started = std::chrono::steady_clock::now();
  log_entry(kCommand);
  const std::string query(icu::trim_white_space(params.query));
  Result<nlohmann::json> reply = Error(std::string());
  if (query.empty()) {
    reply = with_catalog_read<nlohmann::json>(core, [](sqlite::Database& db) -> Result<nlohmann::json> {
      auto version = catalog_version(db);
      if (!version) return std::move(version).error();
      return nlohmann::json{{"albums", nlohmann::json::array()},
                            {"artists", nlohmann::json::array()},
                            {"tracks", nlohmann::json::array()},
                            {"version", *version}};
    });
  } else {
    std::uint32_t limit = params.limit.value_or(kSearchMaxLimit);
    limit = limit == 0 ? 1 : std::min(limit, kSearchMaxLimit);
    interactive::CatalogReadInFlight in_flight(core);
    // The text goes to the engine as one bound FTS5 query parameter: it never becomes SQL.
    auto hits = local_core_adapter::local_core_search(core, query, limit);
    if (!hits) {
      reply = std::move(hits).error();
    } else {
      reply = with_catalog_read<nlohmann::json>(
          core, [&](sqlite::Database& db) { return adapter_search_results_to_json(db, *hits); });
    }
  }
  reply ? log_ok(kCommand, started) : log_err(kCommand, started, reply.error().message);
  return reply;
}

}  // namespace corvane::local_library::commands
