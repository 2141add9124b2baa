#include "local_library/commands/album_wall.hpp"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/runtime.hpp"
#include "diagnostics/boot_phase_timing.hpp"
#include "corvane-local/catalog/album_wall_reads.hpp"
#include "corvane-local/identity/identity.hpp"
#include "corvane-local/identity/stable_ids.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "local_library/reads/album_source_stamp.hpp"
#include "local_library/reads/boot_catalog_snapshot.hpp"
#include "local_library/engine_handle/boot_library_machinery.hpp"
#include "local_library/commands/album_track_summary.hpp"
#include "local_library/commands/album_wall_order.hpp"
#include "local_library/commands/catalog_stats.hpp"
#include "local_library/library_runtime.hpp"
#include "local_library/commands/library_reads.hpp"
#include "local_library/commands/stable_id.hpp"
#include "local_library/reads/read_governance.hpp"
#include "local_library/reads/interactive.hpp"
#include "local_library/scan_orchestration/scan_session.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "state/machine_id.hpp"

namespace corvane::local_library::commands {
namespace {

constexpr std::string_view kAlbumWallCommand = "local_library_get_albums";

struct PageRow {
  std::int64_t id = 0;
  std::string title, artist_name;
  std::optional<std::int64_t> year;
  std::string genre;
  std::int64_t track_count = 0, total_duration = 0;
  std::string cover_art_url, embedded_cover_hash, folder_cover_hash, external_cover_hash;
  std::string artwork_source, winning_source, format;
  std::optional<std::int64_t> bit_depth, sample_rate;
  std::string created_at, updated_at, sample_file_path, enrichment_attempted_at, cover_art_thumb_hash;
  std::string identity_key;
};

void add_track_summary(PageRow& row, const std::map<std::int64_t, AlbumTrackSummary>& summaries) {
  const auto found = summaries.find(row.id);
  if (found == summaries.end()) return;
  const AlbumTrackSummary& summary = found->second;
  row.total_duration = summary.total_duration;
  row.bit_depth = summary.bit_depth;
  row.sample_rate = summary.sample_rate;
  row.sample_file_path = summary.sample_file_path;
  row.format = summary.format;
}

PageRow page_row_of(local::album_wall_reads::AlbumWallRow&& album) {
  PageRow row;
  row.id = album.id;
  row.title = std::move(album.title);
  row.artist_name = std::move(album.artist_name);
  row.year = album.year;
  row.genre = std::move(album.genre);
  row.track_count = album.track_count;
  row.cover_art_url = std::move(album.cover_art_url);
  row.embedded_cover_hash = std::move(album.embedded_cover_hash);
  row.folder_cover_hash = std::move(album.folder_cover_hash);
  row.external_cover_hash = std::move(album.external_cover_hash);
  row.artwork_source = std::move(album.artwork_source);
  row.winning_source = std::move(album.winning_source);
  row.created_at = std::move(album.created_at);
  row.updated_at = std::move(album.updated_at);
  row.enrichment_attempted_at = std::move(album.enrichment_attempted_at);
  row.cover_art_thumb_hash = std::move(album.cover_art_thumb_hash);
  row.identity_key = std::move(album.identity_key);
  return row;
}

// The rows of the albums with these ids, in the order of the ids.
Result<std::vector<PageRow>> query_page_rows(sqlite::Database& db, const std::vector<std::int64_t>& ids) {
  std::vector<PageRow> rows;
  if (ids.empty()) return rows;
  auto read = local::album_wall_reads::read_album_wall_rows(db, ids);
  if (read.failure) {
    return Error(local::sql::failure_text(*read.failure, {"prepare albums query failed: ", "query albums failed: ",
                                                          "query albums failed: ", "read album row failed: "}));
  }
  std::map<std::int64_t, PageRow> by_id;
  rows.reserve(ids.size());
  for (auto& album : read.rows) {
    const std::int64_t id = album.id;
    by_id.insert_or_assign(id, page_row_of(std::move(album)));
  }
  for (const std::int64_t id : ids) {
    if (auto found = by_id.find(id); found != by_id.end()) rows.push_back(std::move(found->second));
  }
  return rows;
}

Result<std::vector<AlbumVersionMemberRow>> query_album_version_members(sqlite::Database& db,
                                                                      const std::vector<std::string>& keys) {
  auto read = local::album_wall_reads::read_album_version_members(db, keys);
  if (read.failure) {
    return Error(local::sql::failure_text(
        *read.failure, {"prepare album version members failed: ", "query album version members failed: ",
                        "query album version members failed: ", "read album version member row failed: "}));
  }
  std::vector<AlbumVersionMemberRow> members;
  members.reserve(read.rows.size());
  for (auto& member : read.rows) {
    AlbumVersionMemberRow row;
    row.row_id = member.row_id;
    row.identity_key = std::move(member.identity_key);
    row.canonical_id = member.canonical_id;
    row.year = member.year;
    row.track_count = member.track_count;
    row.musicbrainz_release_id = std::move(member.musicbrainz_release_id);
    row.cover_art_thumb_hash = std::move(member.cover_art_thumb_hash);
    members.push_back(std::move(row));
  }
  return members;
}

std::uint32_t effective_limit(const contracts::LocalLibraryListParams& params) {
  if (!params.limit) return kAlbumWallDefaultLimit;
  return *params.limit == 0 ? 1 : *params.limit;
}

nlohmann::json album_object(const PageRow& row, const std::string& stable_id, nlohmann::json versions,
                            const std::optional<std::string>& source_id, const nlohmann::json& machine_id,
                            bool needs_attention) {
  nlohmann::json album;
  album["id"] = stable_id;
  album["album_key"] = stable_id;
  album["title"] = row.title;
  album["artist_name"] = row.artist_name;
  album["year"] = optional_number(row.year);
  album["genre"] = text_or_null(row.genre);
  album["track_count"] = row.track_count;
  album["total_duration"] = row.total_duration;
  album["cover_art_url"] = text_or_null(row.cover_art_url);
  album["embedded_cover_hash"] = text_or_null(row.embedded_cover_hash);
  album["folder_cover_hash"] = text_or_null(row.folder_cover_hash);
  album["external_cover_hash"] = text_or_null(row.external_cover_hash);
  album["cover_art_thumb_hash"] = text_or_null(row.cover_art_thumb_hash);
  album["artwork_source"] = row.artwork_source;
  album["winning_source"] = row.winning_source;
  album["library_folder_path"] = library_folder_path_from_sample(row.sample_file_path);
  album["sample_file_path"] = text_or_null(row.sample_file_path);
  album["format"] = text_or_null(row.format);
  album["bit_depth"] = optional_number(row.bit_depth);
  album["sample_rate"] = optional_number(row.sample_rate);
  album["created_at"] = row.created_at;
  album["updated_at"] = row.updated_at;
  album["source_id"] = source_id ? nlohmann::json(*source_id) : nlohmann::json(nullptr);
  album["machine_id"] = machine_id;
  album["enrichment_attempted_at"] = text_or_null(row.enrichment_attempted_at);
  album["needs_attention"] = needs_attention;
  album["version_count"] = versions.size();
  album["versions"] = std::move(versions);
  return album;
}

}  // namespace

nlohmann::json version_member_json(const std::string& fallback_id, const AlbumVersionMemberRow& row,
                                   const std::map<std::int64_t, std::string>& stable_ids) {
  auto found = stable_ids.find(row.row_id);
  nlohmann::json member;
  member["id"] = found != stable_ids.end() ? found->second : fallback_id;
  member["row_id"] = row.row_id;
  member["year"] = optional_number(row.year);
  member["library_folder_path"] = library_folder_path_from_sample(row.sample_file_path);
  member["format"] = text_or_null(row.format);
  member["bit_depth"] = optional_number(row.bit_depth);
  member["sample_rate"] = optional_number(row.sample_rate);
  member["track_count"] = row.track_count;
  member["musicbrainz_release_id"] = text_or_null(row.musicbrainz_release_id);
  member["cover_art_thumb_hash"] = text_or_null(row.cover_art_thumb_hash);
  member["is_primary"] = row.row_id == row.canonical_id;
  return member;
}

nlohmann::json page_row_version_member_json(const std::string& stable_id, std::int64_t row_id,
                                            std::optional<std::int64_t> year, std::int64_t track_count,
                                            const std::string& format, std::optional<std::int64_t> bit_depth,
                                            std::optional<std::int64_t> sample_rate,
                                            const std::string& sample_file_path,
                                            const std::string& cover_art_thumb_hash) {
  AlbumVersionMemberRow only;
  only.row_id = row_id;
  only.canonical_id = row_id;
  only.year = year;
  only.track_count = track_count;
  only.cover_art_thumb_hash = cover_art_thumb_hash;
  only.bit_depth = bit_depth;
  only.sample_rate = sample_rate;
  only.sample_file_path = sample_file_path;
  only.format = format;
  return version_member_json(stable_id, only, {});
}

Result<nlohmann::json> build_get_albums_payload_with_sources(local_core_adapter::LocalCoreHandle& core,
                                                             album_wall_order::KeptOrder& kept, sqlite::Database& db,
                                                             const contracts::LocalLibraryListParams& params,
                                                             const std::vector<sources::LibrarySource>& sources) {
  const auto started = std::chrono::steady_clock::now();
  const std::uint32_t limit = effective_limit(params);
  const std::uint32_t offset = params.offset.value_or(0);
  const std::string sort = params.sort.value_or("default");

  auto order = album_wall_order::canonical_album_order(kept, db);
  if (!order) return Error("query albums failed: " + order.error().message);
  const std::vector<std::int64_t>& ordered = **order;
  const std::size_t first = std::min<std::size_t>(offset, ordered.size());
  const std::size_t last = std::min<std::size_t>(first + limit, ordered.size());
  auto rows = query_page_rows(db, std::vector<std::int64_t>(ordered.begin() + static_cast<std::ptrdiff_t>(first),
                                                            ordered.begin() + static_cast<std::ptrdiff_t>(last)));
  if (!rows) return std::move(rows).error();
  std::vector<std::int64_t> page_ids;
  for (const PageRow& row : *rows) page_ids.push_back(row.id);
  auto summaries = album_track_summaries(db, page_ids);
  if (!summaries) return Error("query albums failed: " + summaries.error().message);
  for (PageRow& row : *rows) add_track_summary(row, *summaries);
  auto page_stable_ids = stable_ids_for_rows(db, "album", page_ids);
  if (!page_stable_ids) return std::move(page_stable_ids).error();

  std::vector<std::string> distinct_keys;
  {
    std::set<std::string> seen;
    for (const PageRow& row : *rows) {
      if (!ascii::is_blank(row.identity_key) && seen.insert(row.identity_key).second) distinct_keys.push_back(row.identity_key);
    }
  }
  std::map<std::string, std::vector<AlbumVersionMemberRow>> groups;
  std::map<std::int64_t, std::string> stable_ids = std::move(*page_stable_ids);  // the page's, then the members'
  if (!distinct_keys.empty()) {
    auto members = query_album_version_members(db, distinct_keys);
    if (!members) return std::move(members).error();
    std::vector<std::int64_t> member_ids, unsummarised;
    for (const auto& member : *members) {
      // The page's own albums are members of their groups; their stable ids are known.
      if (!stable_ids.contains(member.row_id)) member_ids.push_back(member.row_id);
      if (!summaries->contains(member.row_id)) unsummarised.push_back(member.row_id);
    }
    if (!unsummarised.empty()) {
      auto more = album_track_summaries(db, unsummarised);
      if (!more) return Error("query album version members failed: " + more.error().message);
      summaries->merge(*more);
    }
    auto member_stable_ids = stable_ids_for_rows(db, "album", member_ids);
    if (!member_stable_ids) return std::move(member_stable_ids).error();
    stable_ids.insert(member_stable_ids->begin(), member_stable_ids->end());
    for (auto& member : *members) {
      if (auto found = summaries->find(member.row_id); found != summaries->end()) {
        member.bit_depth = found->second.bit_depth;
        member.sample_rate = found->second.sample_rate;
        member.sample_file_path = found->second.sample_file_path;
        member.format = found->second.format;
      }
      groups[member.identity_key].push_back(std::move(member));
    }
  }
  const nlohmann::json machine_id = json_machine_id("");

  nlohmann::json albums = nlohmann::json::array();
  albums.get_ref<nlohmann::json::array_t&>().reserve(rows->size());
  std::map<std::string, std::int64_t> artwork_sources;
  std::uint64_t with_source = 0;
  for (const PageRow& row : *rows) {
    ++artwork_sources[row.artwork_source];
    std::string stable_id;
    if (auto found = stable_ids.find(row.id); found != stable_ids.end()) {
      stable_id = found->second;
    } else if (auto stored = stable_id_for_row(db, "album", row.id); stored && *stored) {
      stable_id = **stored;
    } else {
      stable_id = make_stable_id("album", local::stable_ids::fingerprint_album(
                                              row.artist_name, row.title, row.year,
                                              local::identity::identity_key_is_dsd(row.identity_key)));
    }
    nlohmann::json versions = nlohmann::json::array();
    const auto group = !ascii::is_blank(row.identity_key) ? groups.find(row.identity_key) : groups.end();
    if (group != groups.end()) {
      for (const auto& member : group->second) versions.push_back(version_member_json(stable_id, member, stable_ids));
    } else {
      versions.push_back(page_row_version_member_json(stable_id, row.id, row.year, row.track_count, row.format,
                                                      row.bit_depth, row.sample_rate, row.sample_file_path,
                                                      row.cover_art_thumb_hash));
    }
    const auto summary = summaries->find(row.id);
    static const std::vector<std::string> kNoPaths;
    const std::vector<std::string>& members = summary != summaries->end() ? summary->second.membership_paths : kNoPaths;
    std::optional<std::string> source_id;
    if (!row.sample_file_path.empty() && std::find(members.begin(), members.end(), row.sample_file_path) == members.end()) {
      std::vector<std::string> paths = members;
      paths.push_back(row.sample_file_path);
      source_id = album_source_stamp::source_id_for_catalog_paths(paths, sources);
    } else {
      source_id = album_source_stamp::source_id_for_catalog_paths(members, sources);
    }
    if (source_id) ++with_source;
    const bool needs_attention = summary != summaries->end() && summary->second.needs_attention;
    albums.push_back(album_object(row, stable_id, std::move(versions), source_id, machine_id, needs_attention));
  }

  CORVANE_LOG_INFO(kCommandsTarget, "[album-wall] source-filter albums_with_source_id={} catalog={} registered_sources={}",
                   with_source, albums.size(), sources.size());
  diagnostic_log::log("info", "library", "album_wall_source_filter",
                      nlohmann::json{{"albums_with_source_id", with_source},
                                     {"catalog", albums.size()},
                                     {"registered_sources", sources.size()}});
  const auto total = static_cast<std::int64_t>(ordered.size());
  const std::uint64_t duration_ms = elapsed_ms(started);
  read_governance::maybe_log_read_during_scan(core, "get_albums", duration_ms);
  read_governance::log_get_albums_duration_histogram(core, duration_ms, albums.size(), total);
  CORVANE_LOG_INFO(kCommandsTarget, "[library] get_albums duration_ms={} limit={} offset={} sort={} returned={} total={}",
                   duration_ms, limit, offset, sort, albums.size(), total);
  diagnostic_log::log("debug", "library", "get_albums",
                      nlohmann::json{{"duration_ms", duration_ms},
                                     {"limit", limit},
                                     {"offset", offset},
                                     {"sort", sort},
                                     {"count", albums.size()},
                                     {"total", total},
                                     {"artwork_sources", artwork_sources}});
  auto version = catalog_version(db);
  if (!version) return std::move(version).error();
  nlohmann::json reply;
  reply["items"] = albums;
  reply["albums"] = std::move(albums);
  reply["total"] = total;
  reply["total_count"] = total;
  reply["version"] = *version;
  return boot_catalog_snapshot::enrich_live_get_albums_payload(core, std::move(reply), *version);
}

Result<nlohmann::json> build_get_albums_payload(local_core_adapter::LocalCoreHandle& core,
                                                album_wall_order::KeptOrder& kept, sqlite::Database& db,
                                                const contracts::LocalLibraryListParams& params) {
  auto registered = sources::read_sources_json();
  const std::vector<sources::LibrarySource> none;
  return build_get_albums_payload_with_sources(core, kept, db, params, registered ? *registered : none);
}

std::string album_wall_coalescing_key(const contracts::LocalLibraryListParams& params) {
  auto text = [](const std::optional<std::string>& value) {
    return value ? nlohmann::json(*value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : std::string("null");
  };
  return fmt::format("limit={}&offset={}&sort={}&filter={}&sourceId={}", effective_limit(params),
                     params.offset.value_or(0), text(params.sort), text(params.filter), text(params.source_id));
}

void read_album_page_governed(const std::shared_ptr<LibraryRuntime>& library, runtime::Runtime& runtime,
                              const contracts::LocalLibraryListParams& params,
                              std::function<void(Result<nlohmann::json>)> done) {
  read_governance::governed_catalog_read_async(
      library->core, library->read_flights, runtime, "get_albums", album_wall_coalescing_key(params), kAlbumWallTimeLimit,
      read_governance::ReadClass::Priority,
      [core = library->core, kept = library->album_wall_order, params](sqlite::Database& db) {
        return build_get_albums_payload(*core, *kept, db, params);
      },
      std::move(done));
}

void local_library_get_albums(const std::shared_ptr<LibraryRuntime>& library, runtime::Runtime& runtime,
                              std::optional<contracts::LocalLibraryListParams> params, std::function<void(Result<nlohmann::json>)> done) {
  const auto started = std::chrono::steady_clock::now();
  log_entry(kAlbumWallCommand);
  const contracts::LocalLibraryListParams request = params.value_or(contracts::LocalLibraryListParams{});
  boot_catalog_snapshot::HeldSnapshot& held = library->core->boot_snapshot;
  if (boot_library_machinery::boot_gate_refuses(*library->core)) {
    done(Error(read_governance::library_busy_catalog_error(*library->core)));
    return;
  }
  // The held snapshot answers without touching the catalogue: before it is live, and while a
  // scan writes to it.
  std::optional<nlohmann::json> snapshot_page;
  if (boot_catalog_snapshot::held_answers_apply(*library->core)) {
    snapshot_page = boot_catalog_snapshot::build_get_albums_held_snapshot_payload(held, request);
  } else if (boot_catalog_snapshot::provisional_answers_apply(held)) {
    snapshot_page = boot_catalog_snapshot::build_get_albums_provisional_payload(held, request);
  }
  if (snapshot_page) {
    log_ok(kAlbumWallCommand, started);
    if (auto* milestones = library->core->library_areas.boot_timings()) milestones->record_albums_visible();
    done(std::move(*snapshot_page));
    return;
  }
  auto in_flight = std::make_shared<interactive::CatalogReadInFlight>(*library->core);
  const std::uint32_t limit = effective_limit(request);
  const std::uint32_t offset = request.offset.value_or(0);
  read_album_page_governed(
      library, runtime, request,
      [core = library->core, runtime = &runtime, started, limit, offset, in_flight,
       done = std::move(done)](Result<nlohmann::json> outcome) mutable {
        if (outcome) {
          log_ok(kAlbumWallCommand, started);
          if (auto* milestones = core->library_areas.boot_timings()) milestones->record_albums_visible();
        } else {
          const std::string& error = outcome.error().message;
          const auto admission = read_governance::catalog_read_admission_snapshot(*core);
          const std::uint64_t running = admission.first;
          const std::uint64_t queued = admission.second;
          if (error.find("library_busy_scanning") != std::string::npos) {
            diagnostic_log::log("warn", "library", "library_busy_scanning",
                                nlohmann::json{{"limit", limit},
                                               {"offset", offset},
                                               {"scan_active", scan_session::library_scan_session_active(*core)},
                                               {"read_pool_running", running},
                                               {"read_pool_queued", queued}});
            log_busy(kAlbumWallCommand, started, error);
          } else if (error.find("timed out after") != std::string::npos) {
            // The side-channel count may take 2 s: it runs on the blocking pool, not on the
            // worker that ran the time limit.
            runtime->post_blocking(
                [core, started, limit, offset, running, queued, in_flight, done, outcome = std::move(outcome)]() mutable {
                  const auto album_count = read_governance::cheap_album_count_for_diagnostics();
                  diagnostic_log::log(
                      "warn", "library", "get_albums_timeout",
                      nlohmann::json{{"timeout_secs", kAlbumWallTimeLimit.count()},
                                     {"limit", limit},
                                     {"offset", offset},
                                     {"scan_active", scan_session::library_scan_session_active(*core)},
                                     {"read_pool_running", running},
                                     {"read_pool_queued", queued},
                                     {"album_count", album_count ? nlohmann::json(*album_count) : nlohmann::json(nullptr)}});
                  log_err(kAlbumWallCommand, started, outcome.error().message);
                  in_flight.reset();
                  done(std::move(outcome));
                },
                "get_albums timeout diagnostics");
            return;
          } else {
            log_err(kAlbumWallCommand, started, error);
          }
        }
        in_flight.reset();
        done(std::move(outcome));
      });
}

}  // namespace corvane::local_library::commands
