#include <filesystem>

#include <fmt/format.h>

#include "corvane-local/catalog/enrichment_rows.hpp"
#include "corvane-local/scanner/dsd_metadata.hpp"
#include "covers/cover_download.hpp"
#include "covers/external_covers.hpp"
#include "local_library/reads/interactive.hpp"
#include "local_library/enrichment/enrichment.hpp"
#include "local_library/enrichment/pacing.hpp"
#include "local_library/enrichment/sources_http.hpp"
#include "local_library/writes/bounded_writer.hpp"
#include "logging/logging.hpp"

namespace corvane::local_library::enrichment {
namespace {

nlohmann::json art_details(std::int64_t album_id) { return {{"job_type", "enrich_album_art"}, {"album_id", album_id}}; }

void store_cover(local_core_adapter::LocalCoreHandle& core, sqlite::Database& db, std::int64_t album_id,
                 const std::string& url, const SourceAccess& access) {
  auto cover = cover_download::download_cover_image(url, kMaxImageBodyBytes,
                                                    cover_download::CoverFetchFence{access.cover_test_origin});
  if (!cover) {
    CORVANE_LOG_WARN(kTarget, "[enrichment] cover art GET for album {} (thumbnail skipped): {}", album_id,
                     cover.error().message);
    return;
  }
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(cover->bytes.data()), cover->bytes.size());
  if (auto stored = external_covers::persist_external_cover(core, db, album_id, bytes, cover->mime); !stored) {
    CORVANE_LOG_WARN(kTarget, "[enrichment] cover art persist/thumbnail for album {}: {}", album_id, stored.error().message);
  }
}

}  // namespace

Result<bool> album_has_local_art(sqlite::Database& db, std::int64_t album_id) {
  auto row = local::enrichment_rows::album_artwork_is_local(db, album_id);
  if (!row) return Error("album local art query: " + row.error().message);
  if (*row) return true;
  auto sample = local::enrichment_rows::first_present_track_path(db, album_id);
  if (!sample) return Error("album sample path: " + sample.error().message);
  if (!*sample) return false;
  const std::filesystem::path file(**sample);
  const std::filesystem::path folder = file.parent_path();
  for (const char* base : {"cover", "folder", "album", "front", "albumart"}) {
    for (const char* extension : {"jpg", "jpeg", "png", "webp"}) {
      std::error_code ignored;
      const auto status = std::filesystem::symlink_status(folder / fmt::format("{}.{}", base, extension), ignored);
      if (!ignored && status.type() != std::filesystem::file_type::not_found) return true;
    }
  }
  return local::scanner::dsd_metadata::embedded_picture_for_path(file).has_value();
}

JobOutcome enrich_album_art_job(local_core_adapter::LocalCoreHandle& core, const EnrichmentJob& job,
                                const std::stop_token& stop) {
  auto entity = parse_entity_ref(job.file_path);
  if (!entity || !std::holds_alternative<AlbumEntity>(*entity)) return Error("invalid album entity key: " + job.file_path);
  const std::int64_t album_id = std::get<AlbumEntity>(*entity).id;
  auto db = bounded_writer::open_db(core);
  if (!db) return std::move(db).error();
  nlohmann::json details = art_details(album_id);
  auto local_art = album_has_local_art(*db, album_id);
  if (!local_art) return std::move(local_art).error();
  if (*local_art) {
    details["art_found"] = false;
    details["reason"] = "local_art_present";
    return details;
  }
  auto stored_id = local::enrichment_rows::read_album_musicbrainz_release_id(*db, album_id);
  if (!stored_id) return Error("album lookup: " + stored_id.error().message);
  const std::string release_id = stored_id->value_or("");
  if (!is_uuid(release_id)) {
    if (auto marked = mark_enrichment_terminal(core, *entity, "no_musicbrainz_release_id"); !marked) return std::move(marked).error();
    details["art_found"] = false;
    details["reason"] = "no_musicbrainz_release_id";
    return details;
  }
  details["mbid"] = release_id;
  details["art_found"] = false;
  SourceRequest request;
  request.method = HttpMethod::head;
  request.url = fmt::format("{}/{}/front-250", source_endpoints().cover_art_release_base, release_id);
  request.headers.push_back({"User-Agent", std::string(kSourcesUserAgent)});
  const SourceAccess access = source_access(core);
  auto response = http_get_with_retry(interactive::interactive_mode(core), request, access, stop);
  if (!response && is_stopped(response.error())) return std::move(response).error();
  if (!response) {
    CORVANE_LOG_WARN(kTarget, "[enrichment] cover art HEAD for album {}: {}", album_id, response.error().message);
    if (auto recorded = record_enrichment_failure(core, *entity, response.error().message); !recorded) return std::move(recorded).error();
    return details;
  }
  if (response->status == 404) {
    if (auto marked = mark_enrichment_terminal(core, *entity, "cover_not_found"); !marked) return std::move(marked).error();
    return details;
  }
  if (!response->is_success() && response->status != 307) {
    CORVANE_LOG_WARN(kTarget, "[enrichment] cover art HEAD {} for album {}", response->status_text(), album_id);
    if (auto recorded = record_enrichment_failure(core, *entity, "cover art HEAD " + response->status_text()); !recorded) {
      return std::move(recorded).error();
    }
    return details;
  }
  const std::string& cover_url = response->final_url;
  auto portrait = cover_url_matches_artist_portrait(*db, album_id, cover_url);
  if (!portrait) return std::move(portrait).error();
  if (*portrait) {
    if (auto marked = mark_enrichment_terminal(core, *entity, "artist_portrait_rejected"); !marked) return std::move(marked).error();
    details["reason"] = "artist_portrait_rejected";
    return details;
  }
  const std::string now = now_iso();
  if (auto updated = local::enrichment_rows::record_album_cover_art_url(*db, album_id, cover_url, now); !updated) {
    return Error("album cover art update: " + updated.error().message);
  }
  if (!local::enrichment_rows::album_artwork_is_local(*db, album_id).value_or(false)) {
    store_cover(core, *db, album_id, cover_url, access);
  }
  details["art_found"] = true;
  return details;
}

}  // namespace corvane::local_library::enrichment
