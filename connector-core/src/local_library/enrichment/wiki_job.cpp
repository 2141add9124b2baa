#include <fmt/format.h>

#include "common/json.hpp"
#include "corvane-local/catalog/enrichment_rows.hpp"
#include "lib/icu/unicode_text.hpp"
#include "local_library/reads/interactive.hpp"
#include "local_library/enrichment/enrichment.hpp"
#include "local_library/enrichment/matching.hpp"
#include "local_library/enrichment/sources_http.hpp"
#include "local_library/writes/bounded_writer.hpp"
#include "logging/logging.hpp"

namespace corvane::local_library::enrichment {
namespace {

struct WikiSummary {
  std::optional<std::string> type;
  std::optional<std::string> description;
  std::optional<std::string> extract;
};

Result<WikiSummary> read_wiki_summary(std::string_view body) {
  auto parsed = json::parse_strict(body, kMaxJsonBodyBytes);
  if (!parsed) return std::move(parsed).error();
  if (!parsed->is_object()) return Error("the reply is not an object");
  WikiSummary summary;
  for (auto [key, slot] : {std::pair{"type", &summary.type}, std::pair{"description", &summary.description},
                           std::pair{"extract", &summary.extract}}) {
    auto found = parsed->find(key);
    if (found == parsed->end() || found->is_null()) continue;
    if (!found->is_string()) return Error(fmt::format("\"{}\" is not a string", key));
    *slot = found->get<std::string>();
  }
  return summary;
}

// An answer that may be different on a later try: it goes through the failure budget.
bool is_transient_status(int status) { return status >= 500 || status == 429 || status == 408; }

}  // namespace

Result<bool> cover_url_matches_artist_portrait(sqlite::Database& db, std::int64_t album_id, std::string_view url) {
  auto found = local::enrichment_rows::is_portrait_of_album_artist(db, album_id, url);
  if (!found) return Error("artist portrait cover check: " + found.error().message);
  return *found;
}

JobOutcome enrich_artist_wiki_job(local_core_adapter::LocalCoreHandle& core, const EnrichmentJob& job,
                                  const std::stop_token& stop) {
  auto entity = parse_entity_ref(job.file_path);
  if (!entity || !std::holds_alternative<ArtistEntity>(*entity)) return Error("invalid artist entity key: " + job.file_path);
  const std::int64_t artist_id = std::get<ArtistEntity>(*entity).id;
  if (bounded_writer::reset_priority_latched(core)) return Error(std::string(bounded_writer::kParkedForReset));
  std::string name;
  std::optional<std::string> mbid;
  auto looked_up = with_db_retry(core, "enrich_artist_wiki_lookup", [&](sqlite::Database& db) -> Status {
    auto artist = local::enrichment_rows::read_artist_identity(db, artist_id);
    if (!artist) return Error("artist lookup: " + artist.error().message);
    name = artist->name.value_or("");
    mbid = std::move(artist->musicbrainz_id);
    return {};
  });
  if (!looked_up) return std::move(looked_up).error();
  nlohmann::json details = {{"job_type", "enrich_artist_wiki"}, {"artist_id", artist_id}, {"wiki_found", false},
                            {"domain_valid", false}};
  auto no_match = [&]() -> JobOutcome {
    if (auto marked = mark_enrichment_terminal(core, *entity, "no_match"); !marked) return std::move(marked).error();
    return details;
  };
  if (!mbid || !is_uuid(*mbid)) {
    details["reason"] = "no_musicbrainz_id";
    return no_match();
  }
  details["mbid"] = *mbid;
  SourceRequest request;
  request.url = source_endpoints().wiki_summary_base + "/" + wiki_title(name);
  request.headers = {{"User-Agent", std::string(kWikiUserAgent)}, {"Accept", "application/json"}, {"Accept-Language", "en"}};
  auto response = http_get_with_retry(interactive::interactive_mode(core), request, source_access(core), stop);
  if (!response && is_stopped(response.error())) return std::move(response).error();
  if (!response) {
    CORVANE_LOG_WARN(kTarget, "[enrichment] wiki HTTP for artist {}: {}", artist_id, response.error().message);
    return Error(response.error().message);
  }
  if (response->status == 404) return no_match();
  if (!response->is_success()) {
    CORVANE_LOG_WARN(kTarget, "[enrichment] wiki HTTP {} for artist {}", response->status_text(), artist_id);
    if (is_transient_status(response->status)) return Error("wiki HTTP " + response->status_text());
    return no_match();
  }
  auto summary = read_wiki_summary(response->body);
  if (!summary) {
    CORVANE_LOG_WARN(kTarget, "[enrichment] wiki JSON for artist {}: {}", artist_id, summary.error().message);
    return Error("wiki JSON: " + summary.error().message);
  }
  if (summary->type == "disambiguation") return no_match();
  if (!wiki_description_is_musician(summary->description.value_or(""))) return no_match();
  const std::string extract(icu::trim_white_space(summary->extract.value_or("")));
  details["domain_valid"] = true;
  if (extract.empty()) return no_match();
  const std::string now = now_iso();
  auto updated = with_db_retry(core, "enrich_artist_wiki_update", [&](sqlite::Database& db) -> Status {
    auto ran = local::enrichment_rows::fill_artist_biography(db, artist_id, extract, now);
    if (!ran) return Error("artist wiki update: " + ran.error().message);
    return {};
  });
  if (!updated) return std::move(updated).error();
  details["wiki_found"] = true;
  return details;
}

}  // namespace corvane::local_library::enrichment
