#include "corvane-local/catalog/enrichment_rows.hpp"
#include "local_library/reads/interactive.hpp"
#include "local_library/enrichment/enrichment.hpp"
#include "local_library/enrichment/job_support.hpp"
#include "local_library/enrichment/matching.hpp"
#include "local_library/enrichment/mirror.hpp"
#include "local_library/writes/bounded_writer.hpp"

namespace corvane::local_library::enrichment {
namespace {

std::optional<std::string> release_label(const nlohmann::json& release) {
  auto info = release.find("label-info");
  if (info == release.end()) info = release.find("label_info");
  if (info == release.end() || !info->is_array() || info->empty()) return std::nullopt;
  const nlohmann::json& first = info->front();
  if (!first.is_object()) return std::nullopt;
  auto label = first.find("label");
  if (label == first.end()) return std::nullopt;
  return json_str(*label, {"name"});
}

}  // namespace

Result<AlbumNames> read_album_names(sqlite::Database& db, std::int64_t album_id) {
  auto row = local::enrichment_rows::read_album_names(db, album_id);
  if (!row) return Error("album lookup: " + row.error().message);
  AlbumNames names;
  names.title = row->title.value_or("");
  names.artist = row->album_artist_name.value_or("Unknown Artist");
  return names;
}

JobOutcome enrich_album_job(local_core_adapter::LocalCoreHandle& core, const EnrichmentJob& job,
                            const std::stop_token& stop) {
  auto entity = parse_entity_ref(job.file_path);
  if (!entity || !std::holds_alternative<AlbumEntity>(*entity)) return Error("invalid album entity key: " + job.file_path);
  const std::int64_t album_id = std::get<AlbumEntity>(*entity).id;
  auto db = bounded_writer::open_db(core);
  if (!db) return std::move(db).error();
  auto names = read_album_names(*db, album_id);
  if (!names) return std::move(names).error();
  auto releases = mirror_search(interactive::interactive_mode(core), "releases",
                                album_lucene_query(names->title, names->artist), 5, source_access(core), stop);
  if (!releases) return std::move(releases).error();
  auto best = best_album_match(names->title, names->artist, *releases);
  if (!best) return Error("no album match");
  const auto& [release, score] = *best;
  const std::string release_id = json_str(release, {"id", "mbid"}).value_or("");
  const std::string now = now_iso();
  nlohmann::json details = {{"job_type", "enrich_album"}, {"album_id", album_id}, {"score", score}};
  if (score > 89 && is_uuid(release_id)) {
    const auto date = json_str(release, {"date"});
    local::enrichment_rows::AlbumReleaseDetails found;
    found.label = release_label(release);
    found.country = json_str(release, {"country"});
    found.release_date = date;
    found.year = year_from_release_date(date);
    auto updated = local::enrichment_rows::apply_album_musicbrainz_match(*db, album_id, release_id, found, now);
    if (!updated) return Error("album enrich update: " + updated.error().message);
    db->close();
    if (auto queued = enqueue_phase2_album_jobs(core, album_id); !queued) return std::move(queued).error();
    details["mbid_found"] = true;
    details["musicbrainz_release_id"] = release_id;
    return details;
  }
  db->close();
  if (auto marked = mark_enrichment_terminal(core, *entity, "no_match"); !marked) return std::move(marked).error();
  details["mbid_found"] = false;
  return details;
}

}  // namespace corvane::local_library::enrichment
