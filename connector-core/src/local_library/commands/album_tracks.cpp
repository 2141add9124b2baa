// One album with its tracks, pages of all tracks, and one track.

#include <nlohmann/json.hpp>

#include "corvane-local/catalog/album_detail_rows.hpp"
#include "corvane-local/identity/identity.hpp"
#include "corvane-local/identity/stable_ids.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "local_library/engine_handle/boot_library_machinery.hpp"
#include "local_library/reads/boot_catalog_snapshot.hpp"
#include "local_library/reads/read_governance.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/reads/album_source_stamp.hpp"
#include "local_library/commands/catalog_reads.hpp"
#include "local_library/commands/library_reads.hpp"
#include "local_library/commands/stable_id.hpp"
#include "local_library/reads/interactive.hpp"
#include "local_library/scan_orchestration/scan_session.hpp"
#include "local_library/sources/sources.hpp"

namespace corvane::local_library::commands {
namespace detail_rows = local::album_detail_rows;

std::uint32_t list_limit(const std::optional<contracts::LocalLibraryListParams>& params, std::uint32_t fallback) {
  if (!params || !params->limit) return fallback;
  return *params->limit == 0 ? 1 : *params->limit;
}

std::uint32_t list_offset(const std::optional<contracts::LocalLibraryListParams>& params) {
  return params ? params->offset.value_or(0) : 0;
}

Result<nlohmann::json> read_album_detail(sqlite::Database& db, std::string_view id) {
  auto resolved = resolve_row_id(db, "album", id);
  if (!resolved) return std::move(resolved).error();
  if (!*resolved) return Error("album not found for id '" + std::string(id) + "'");
  const std::int64_t row_id = **resolved;
  auto album_row = detail_rows::read_album_detail_row(db, row_id);
  if (!album_row) return std::move(album_row).error();
  const detail_rows::AlbumDetailRow& a = *album_row;
  const std::string& title = a.title;
  const std::string& artist_name = a.artist_name;
  const std::optional<std::int64_t>& year = a.year;
  const std::string& sample_file_path = a.sample_file_path;

  auto stored_id = stable_id_for_row(db, "album", row_id);
  if (!stored_id) return std::move(stored_id).error();
  const std::string album_fingerprint = local::stable_ids::fingerprint_album(
      artist_name, title, year, local::identity::identity_key_is_dsd(a.identity_key));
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

  auto track_rows = detail_rows::read_album_track_rows(db, row_id, table_exists(db, "track_artists"));
  if (!track_rows) return std::move(track_rows).error();
  const std::vector<detail_rows::AlbumTrackRow>& rows = *track_rows;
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
  album["genre"] = text_or_null(a.genre);
  album["track_count"] = a.track_count;
  album["total_duration"] = a.total_duration_ms;
  album["cover_art_url"] = text_or_null(a.cover_art_url);
  album["embedded_cover_hash"] = text_or_null(a.embedded_cover_hash);
  album["folder_cover_hash"] = text_or_null(a.folder_cover_hash);
  album["cover_art_thumb_hash"] = text_or_null(a.thumb_hash);
  album["format"] = nullptr;
  album["bit_depth"] = nullptr;
  album["sample_rate"] = nullptr;
  album["created_at"] = a.created_at;
  album["updated_at"] = a.updated_at;
  album["source_id"] = source_id ? nlohmann::json(*source_id) : nlohmann::json(nullptr);
  album["machine_id"] = json_machine_id("");
  album["label"] = text_or_null(a.label);
  album["release_date"] = text_or_null(a.release_date);
  album["enrichment_attempted_at"] = text_or_null(a.enrichment_attempted_at);
  album["artist_bio"] = text_or_null(a.artist_bio);
  album["sample_file_path"] = text_or_null(sample_file_path);
  album["library_folder_path"] = library_folder_path_from_sample(sample_file_path);
  auto version = catalog_version(db);
  if (!version) return std::move(version).error();
  return nlohmann::json{{"success", true}, {"album", std::move(album)}, {"tracks", std::move(tracks)}, {"version", *version}};
}

Result<nlohmann::json> read_track_page(sqlite::Database& db, const std::optional<contracts::LocalLibraryListParams>& params) {
  const std::uint32_t limit = list_limit(params, kListDefaultLimit);
  const std::uint32_t offset = list_offset(params);
  nlohmann::json page = nlohmann::json::array();
  const bool has_track_artists = table_exists(db, "track_artists");
  const auto add_track = [&](const detail_rows::TrackPageRow& row) -> Status {
    const std::int64_t id = row.id;
    const std::string& title = row.title;
    const std::string& artist = row.artist;
    const std::string& album_title = row.album_title;
    const std::optional<std::int64_t>& album_id = row.album_id;
    const std::int64_t track_number = row.track_number, disc_number = row.disc_number;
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
    track["duration"] = row.duration;
    track["format"] = text_or_null(row.format);
    track["bit_depth"] = optional_number(row.bit_depth);
    track["sample_rate"] = optional_number(row.sample_rate);
    track["file_path"] = text_or_null(row.file_path);
    track["machine_id"] = json_machine_id(row.machine_id);
    track["track_number"] = track_number;
    track["disc_number"] = disc_number;
    page.push_back(std::move(track));
    return {};
  };
  auto walked = detail_rows::for_each_track_page_row(db, has_track_artists, limit, offset, add_track);
  if (!walked) return std::move(walked).error();
  const std::int64_t total = detail_rows::count_tracks(db).value_or(0);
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
  auto track_row = detail_rows::read_single_track_row(db, row_id, table_exists(db, "track_artists"));
  if (!track_row) return std::move(track_row).error();
  const detail_rows::SingleTrackRow& t = *track_row;
  auto nullable_text = [](const std::optional<std::string>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
  };
  const std::string artist = t.artist.value_or("");
  const std::string album = t.album_title.value_or("");
  nlohmann::json track;
  track["id"] = **stored;
  track["title"] = t.title.value_or("");
  track["artist"] = text_or_null(artist);
  track["artist_name"] = text_or_null(artist);
  track["album"] = text_or_null(album);
  track["album_title"] = text_or_null(album);
  track["duration"] = optional_number(t.duration);
  track["format"] = nullable_text(t.format);
  track["bit_depth"] = optional_number(t.bit_depth);
  track["sample_rate"] = optional_number(t.sample_rate);
  track["file_path"] = nullable_text(t.file_path);
  track["machine_id"] = nullable_text(t.machine_id);
  track["track_number"] = optional_number(t.track_number);
  track["disc_number"] = optional_number(t.disc_number);
  auto version = catalog_version(db);
  if (!version) return std::move(version).error();
  return nlohmann::json{{"success", true}, {"track", std::move(track)}, {"version", *version}};
}

Result<nlohmann::json> local_library_get_album(local_core_adapter::LocalCoreHandle& core, std::string_view id) {
  constexpr std::string_view kCommand = "local_library_get_album";
  const auto started = std::chrono::steady_clock::now();
  log_entry(kCommand);
  // Refused before any read starts: the page asks again once the catalogue is live, so this is
  // no failure to log.
  if (boot_catalog_snapshot::provisional_answers_apply(core.boot_snapshot)) {
    return Error(boot_catalog_snapshot::provisional_catalog_action_error(core.boot_snapshot, "open album detail"));
  }
  interactive::CatalogReadInFlight in_flight(core);
  const std::string owned(id);
  auto reply = with_priority_catalog_read<nlohmann::json>(
      core, [&](sqlite::Database& db) { return read_album_detail(db, owned); });
  reply ? log_ok(kCommand, started) : log_err(kCommand, started, reply.error().message);
  return reply;
}

Result<nlohmann::json> local_library_get_tracks(local_core_adapter::LocalCoreHandle& core,
                                                const std::optional<contracts::LocalLibraryListParams>& params) {
  constexpr std::string_view kCommand = "local_library_get_tracks";
  const auto started = std::chrono::steady_clock::now();
  log_entry(kCommand);
  auto reply = with_catalog_read<nlohmann::json>(core, [&](sqlite::Database& db) { return read_track_page(db, params); });
  reply ? log_ok(kCommand, started) : log_err(kCommand, started, reply.error().message);
  return reply;
}

Result<nlohmann::json> local_library_get_track(local_core_adapter::LocalCoreHandle& core, std::string_view id) {
  constexpr std::string_view kCommand = "local_library_get_track";
  const auto started = std::chrono::steady_clock::now();
  log_entry(kCommand);
  // Both refusals come before any read starts and are no failure to log: while the engine
  // warms up with nothing to paint the page is told the library is busy, and with a snapshot
  // on screen it is told the track can be played once the catalogue is live.
  if (boot_library_machinery::boot_gate_refuses(core)) return Error(read_governance::library_busy_catalog_error(core));
  if (boot_catalog_snapshot::provisional_answers_apply(core.boot_snapshot)) {
    return Error(boot_catalog_snapshot::provisional_catalog_action_error(core.boot_snapshot, "play track"));
  }
  interactive::CatalogReadInFlight in_flight(core);
  const std::string owned(id);
  auto reply = with_priority_catalog_read<nlohmann::json>(
      core, [&](sqlite::Database& db) { return read_single_track(db, owned); });
  reply ? log_ok(kCommand, started) : log_err(kCommand, started, reply.error().message);
  return reply;
}

}  // namespace corvane::local_library::commands
