#include "corvane-local/catalog/enrichment_rows.hpp"
#include "local_library/reads/interactive.hpp"
#include "local_library/enrichment/enrichment.hpp"
#include "local_library/enrichment/matching.hpp"
#include "local_library/enrichment/mirror.hpp"
#include "local_library/writes/bounded_writer.hpp"

namespace corvane::local_library::enrichment {
namespace {

std::optional<std::string> nested_name(const nlohmann::json& candidate, std::string_view key) {
  auto found = candidate.find(std::string(key));
  if (found == candidate.end()) return std::nullopt;
  return json_str(*found, {"name"});
}

Error parked() { return Error(std::string(bounded_writer::kParkedForReset)); }

}  // namespace

Status with_db_retry(local_core_adapter::LocalCoreHandle& core, std::string_view label,
                     const std::function<Status(sqlite::Database&)>& step) {
  if (bounded_writer::reset_priority_latched(core)) return parked();
  return bounded_writer::run_catalog_write_status(core, label, step);
}

JobOutcome enrich_artist_job(local_core_adapter::LocalCoreHandle& core, const EnrichmentJob& job,
                             const std::stop_token& stop) {
  auto entity = parse_entity_ref(job.file_path);
  if (!entity || !std::holds_alternative<ArtistEntity>(*entity)) return Error("invalid artist entity key: " + job.file_path);
  const std::int64_t artist_id = std::get<ArtistEntity>(*entity).id;
  if (bounded_writer::reset_priority_latched(core)) return parked();
  std::string name;
  auto looked_up = with_db_retry(core, "enrich_artist_lookup", [&](sqlite::Database& db) -> Status {
    auto found = local::enrichment_rows::read_artist_name(db, artist_id);
    if (!found) return Error("artist lookup: " + found.error().message);
    name = std::move(*found);
    return {};
  });
  if (!looked_up) return std::move(looked_up).error();
  auto candidates =
      mirror_search(interactive::interactive_mode(core), "artists", name, 5, source_access(core), stop);
  if (!candidates) return std::move(candidates).error();
  auto best = best_artist_match(name, *candidates);
  if (!best) return Error("no artist match");
  const auto& [candidate, score] = *best;
  const std::string mbid = json_str(candidate, {"mbid", "id"}).value_or("");
  nlohmann::json details = {{"job_type", "enrich_artist"}, {"artist_id", artist_id}, {"score", score}};
  if (score > 89 && is_uuid(mbid)) {
    const std::string now = now_iso();
    const auto sort_name = json_str(candidate, {"sort_name", "sort-name", "name"});
    std::optional<std::string> country = json_str(candidate, {"country"});
    if (!country) country = nested_name(candidate, "area");
    std::optional<std::string> begin_area =
        nested_name(candidate, candidate.contains("begin-area") ? "begin-area" : "begin_area");
    if (!begin_area) begin_area = nested_name(candidate, "area");
    if (bounded_writer::reset_priority_latched(core)) return parked();
    auto updated = with_db_retry(core, "enrich_artist_update", [&](sqlite::Database& db) -> Status {
      auto ran = local::enrichment_rows::apply_artist_musicbrainz_match(db, artist_id, {mbid, sort_name, country, begin_area}, now);
      if (!ran) return Error("artist enrich update: " + ran.error().message);
      return {};
    });
    if (!updated) return std::move(updated).error();
    if (auto queued = enqueue_phase2_artist_wiki(core, artist_id); !queued) return std::move(queued).error();
    details["mbid_found"] = true;
    details["musicbrainz_id"] = mbid;
    return details;
  }
  if (auto marked = mark_enrichment_terminal(core, *entity, "no_match"); !marked) return std::move(marked).error();
  details["mbid_found"] = false;
  return details;
}

}  // namespace corvane::local_library::enrichment
