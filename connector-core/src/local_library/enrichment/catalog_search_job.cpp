#include <fmt/format.h>

#include "common/json.hpp"
#include "corvane-local/catalog/enrichment_rows.hpp"
#include "local_library/reads/interactive.hpp"
#include "local_library/enrichment/enrichment.hpp"
#include "local_library/enrichment/job_support.hpp"
#include "local_library/enrichment/matching.hpp"
#include "local_library/enrichment/pacing.hpp"
#include "local_library/enrichment/sources_http.hpp"
#include "local_library/writes/bounded_writer.hpp"
#include "logging/logging.hpp"

namespace corvane::local_library::enrichment {
namespace {

constexpr std::uint32_t kCatalogThreshold = 85;
std::optional<std::string> nested_name(const nlohmann::json& item, const char* key) {
  auto found = item.find(key);
  if (found == item.end()) return std::nullopt;
  return json_str(*found, {"name"});
}

// Transport errors quote the request's address, which carries the application id.
std::string without_app_id(std::string text, const std::string& app_id) {
  const std::string secret = "app_id=" + app_id;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "app_id=[redacted]");
  }
  return text;
}

}  // namespace

JobOutcome enrich_album_qobuz_job(local_core_adapter::LocalCoreHandle& core, const EnrichmentJob& job,
                                  const std::stop_token& stop) {
  auto entity = parse_entity_ref(job.file_path);
  if (!entity || !std::holds_alternative<AlbumEntity>(*entity)) return Error("invalid album entity key: " + job.file_path);
  const std::int64_t album_id = std::get<AlbumEntity>(*entity).id;
  auto db = bounded_writer::open_db(core);
  if (!db) return std::move(db).error();
  auto names = read_album_names(*db, album_id);
  if (!names) return std::move(names).error();
  nlohmann::json details = {{"job_type", "enrich_album_qobuz"}, {"album_id", album_id}, {"qobuz_match", false}, {"score", 0}};
  const SourceEndpoints endpoints = source_endpoints();
  // An application id set to something other than nine digits leaves the catalogue unasked; the
  // album is not charged for it.
  if (!endpoints.catalog_app_id) {
    CORVANE_LOG_INFO(kTarget, "[enrichment] catalogue search not configured; album {} skipped", album_id);
    details["reason"] = "catalog_search_not_configured";
    return details;
  }
  SourceRequest request;
  request.url = fmt::format("{}?query={}&type=albums&limit=5&app_id={}", endpoints.catalog_search_url,
                            percent_encode(names->title + " " + names->artist), *endpoints.catalog_app_id);
  request.headers = {{"User-Agent", std::string(kSourcesUserAgent)}, {"Accept", "application/json"}};
  auto failed = [&](std::string text) -> JobOutcome {
    if (auto recorded = record_enrichment_failure(core, *entity, text); !recorded) return std::move(recorded).error();
    return details;
  };
  auto response = http_get_with_retry(interactive::interactive_mode(core), request, source_access(core), stop);
  if (!response && is_stopped(response.error())) return std::move(response).error();
  if (!response) {
    const std::string error = without_app_id(response.error().message, *endpoints.catalog_app_id);
    CORVANE_LOG_WARN(kTarget, "[enrichment] qobuz search for album {}: {}", album_id, error);
    return failed(error);
  }
  if (!response->is_success()) {
    CORVANE_LOG_WARN(kTarget, "[enrichment] qobuz HTTP {} for album {}", response->status_text(), album_id);
    return failed("qobuz HTTP " + response->status_text());
  }
  auto reply = json::parse_strict(response->body, kMaxJsonBodyBytes);
  if (!reply) {
    CORVANE_LOG_WARN(kTarget, "[enrichment] qobuz JSON for album {}: {}", album_id, reply.error().message);
    return failed("qobuz JSON: " + reply.error().message);
  }
  auto best = best_qobuz_album_match(names->title, names->artist, extract_qobuz_album_items(*reply));
  if (!best) {
    if (auto marked = mark_enrichment_terminal(core, *entity, "no_qobuz_match"); !marked) return std::move(marked).error();
    return details;
  }
  const auto& [item, score] = *best;
  details["score"] = score;
  if (score < kCatalogThreshold) {
    if (auto marked = mark_enrichment_terminal(core, *entity, "qobuz_score_too_low"); !marked) return std::move(marked).error();
    return details;
  }
  std::optional<std::string> date = json_str(item, {"release_date_original"});
  if (!date) date = json_str(item, {"release_date_stream"});
  local::enrichment_rows::AlbumReleaseDetails found;
  found.label = nested_name(item, "label");
  found.genre = nested_name(item, "genre");
  found.release_date = date;
  found.year = year_from_release_date(date);
  auto updated = local::enrichment_rows::apply_album_catalog_match(*db, album_id, found, now_iso());
  if (!updated) return Error("album qobuz update: " + updated.error().message);
  details["qobuz_match"] = true;
  return details;
}

}  // namespace corvane::local_library::enrichment
