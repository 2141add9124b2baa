#include "local_library/bounded_writer.hpp"
#include "local_library/enrichment/enrichment.hpp"
#include "local_library/enrichment/job_support.hpp"
#include "local_library/enrichment/matching.hpp"
#include "local_library/enrichment/mirror.hpp"

namespace corvane::local_library::enrichment {
namespace {

constexpr std::string_view kAlbumUpdate =
    "UPDATE albums SET musicbrainz_release_id = ?1, label = COALESCE(?2, label), country = COALESCE(?3, country), "
    "release_date = COALESCE(?4, release_date), year = CASE WHEN COALESCE(user_edited, 0) = 1 THEN year WHEN year IS "
    "NOT NULL THEN year ELSE ?6 END, enrichment_attempted_at = ?5, updated_at = ?5 WHERE id = ?7";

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
  auto statement = db.prepare("SELECT a.title, ar.name FROM albums a LEFT JOIN artists ar ON ar.id = a.album_artist_id WHERE a.id = ?1");
  if (!statement) return Error("album lookup: " + statement.error().message);
  if (auto bound = statement->bind_all(album_id); !bound) return Error("album lookup: " + bound.error().message);
  auto row = statement->step();
  if (!row) return Error("album lookup: " + row.error().message);
  if (!*row) return Error("album lookup: " + std::string(sqlite::kNoRowsText));
  AlbumNames names;
  names.title = statement->get<std::optional<std::string>>(0).value_or("");
  names.artist = statement->get<std::optional<std::string>>(1).value_or("Unknown Artist");
  return names;
}

JobOutcome enrich_album_job(const EnrichmentJob& job) {
  auto entity = parse_entity_ref(job.file_path);
  if (!entity || !std::holds_alternative<AlbumEntity>(*entity)) return Error("invalid album entity key: " + job.file_path);
  const std::int64_t album_id = std::get<AlbumEntity>(*entity).id;
  auto db = bounded_writer::open_db();
  if (!db) return std::move(db).error();
  auto names = read_album_names(*db, album_id);
  if (!names) return std::move(names).error();
  auto releases = mirror_search("releases", album_lucene_query(names->title, names->artist), 5);
  if (!releases) return std::move(releases).error();
  auto best = best_album_match(names->title, names->artist, *releases);
  if (!best) return Error("no album match");
  const auto& [release, score] = *best;
  const std::string release_id = json_str(release, {"id", "mbid"}).value_or("");
  const std::string now = now_iso();
  nlohmann::json details = {{"job_type", "enrich_album"}, {"album_id", album_id}, {"score", score}};
  if (score > 89 && is_uuid(release_id)) {
    const auto date = json_str(release, {"date"});
    auto updated = db->execute(kAlbumUpdate, release_id, release_label(release), json_str(release, {"country"}), date, now,
                               year_from_release_date(date), album_id);
    if (!updated) return Error("album enrich update: " + updated.error().message);
    db->close();
    if (auto queued = enqueue_phase2_album_jobs(album_id); !queued) return std::move(queued).error();
    details["mbid_found"] = true;
    details["musicbrainz_release_id"] = release_id;
    return details;
  }
  db->close();
  if (auto marked = mark_enrichment_terminal(*entity, "no_match"); !marked) return std::move(marked).error();
  details["mbid_found"] = false;
  return details;
}

}  // namespace corvane::local_library::enrichment
