#include "corvane-local/artwork/repair.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "corvane-local/artwork/embedded.hpp"
#include "corvane-local/artwork/folder_sidecar.hpp"
#include "corvane-local/artwork/job.hpp"
#include "corvane-local/artwork/local_pass.hpp"
#include "corvane-local/clock_text.hpp"
#include "common/hash.hpp"
#include "common/tracing.hpp"
#include "common/utf8.hpp"
#include "corvane-local/db/sql_util.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/scanner/walk_art_probe.hpp"

namespace corvane::local::artwork::repair {
namespace {

namespace stdfs = std::filesystem;
using tracing::Level;

constexpr std::string_view kRepairTarget = "corvane_local::artwork";
constexpr std::size_t kGroup = 32;
constexpr auto kGroupPause = std::chrono::milliseconds(10);

bool is_regular_file(const std::string& path) {
  std::error_code error;
  return stdfs::is_regular_file(stdfs::path(path), error);
}

bool offers_local_picture(const LocalLibrary& engine, const std::string& path) {
  return embedded_artwork_available(path, engine.scan_session().tag_warnings) ||
         folder_sidecar::folder_sidecar_exists_for_track(path);
}

std::string job_path_text(const std::string& path) {
  return utf8::is_valid_utf8(path) ? path : std::string();
}

Status run_artwork_job(const LocalLibrary& engine, const std::string& path) {
  return extract_artwork_for_job(engine, std::nullopt, job_path_text(path));
}

// " AND <column> IN (?, ...)" for a scope, nothing for the whole library.
std::string scope_clause(std::string_view column,
                         const std::optional<std::vector<std::int64_t>>& album_ids) {
  if (!album_ids) return {};
  return " AND " + std::string(column) + " IN (" + sql::placeholders(album_ids->size()) + ")";
}

Result<std::vector<std::int64_t>> read_ids(sqlite::Statement& statement) {
  return sql::collect<std::int64_t>(
      statement, [](const sqlite::Statement& row) { return row.read<std::int64_t>(0); });
}

// The modification time as "seconds.nanoseconds".
std::string modification_time_text(const struct stat& info) {
  return std::to_string(static_cast<long long>(info.st_mtim.tv_sec)) + "." +
         std::to_string(static_cast<long long>(info.st_mtim.tv_nsec));
}

// Of the albums, those with a local cover (embedded or folder) now.
Result<std::unordered_set<std::int64_t>> albums_with_local_artwork(const LocalLibrary& engine,
                                                                   const std::vector<std::int64_t>& album_ids) {
  std::unordered_set<std::int64_t> covered;
  if (album_ids.empty()) return covered;
  auto read = engine.read_connection();
  auto statement = (*read).prepare(
      "SELECT a.id FROM albums a JOIN artwork w ON w.id = a.artwork_id WHERE a.id IN (" +
      sql::placeholders(album_ids.size()) + ") AND w.source IN ('embedded', 'folder')");
  if (!statement) return std::move(statement).error();
  if (auto bound = sql::bind_ids(*statement, 0, album_ids); !bound) return std::move(bound).error();
  auto ids = read_ids(*statement);
  if (!ids) return std::move(ids).error();
  covered.insert(ids->begin(), ids->end());
  return covered;
}

}  // namespace

Result<std::optional<std::string>> sample_track_path(const LocalLibrary& engine,
                                                     std::int64_t album_id) {
  auto read = engine.read_connection();
  return (*read).query_optional<std::string>(
      "SELECT f.absolute_path FROM tracks t JOIN files f ON f.id = t.file_id "
      "WHERE t.album_id = ?1 AND t.status = 'present' "
      "ORDER BY COALESCE(t.disc_number, 0), COALESCE(t.track_number, 0), t.id LIMIT 1",
      album_id);
}

namespace {

// The window over every present track, sorted as the sample order wants; kept for stored disc or
// track numbers that are not integers, which SQLite orders by their own rules.
Result<SampleTrackPaths> sample_track_paths_sorted(sqlite::Database& db,
                                                   const std::unordered_set<std::int64_t>& wanted) {
  SampleTrackPaths paths;
  auto statement = db.prepare(
      "SELECT album_id, absolute_path FROM (SELECT t.album_id, f.absolute_path, ROW_NUMBER() "
      "OVER (PARTITION BY t.album_id ORDER BY COALESCE(t.disc_number, 0), "
      "COALESCE(t.track_number, 0), t.id) AS position FROM tracks t JOIN files f ON f.id = t.file_id "
      "WHERE t.status = 'present' AND t.album_id IS NOT NULL) WHERE position = 1");
  if (!statement) return std::move(statement).error();
  while (true) {
    auto has_row = statement->step();
    if (!has_row) return std::move(has_row).error();
    if (!*has_row) return paths;
    const auto album_id = statement->get<std::int64_t>(0);
    if (wanted.contains(album_id)) paths.emplace(album_id, statement->get<std::string>(1));
  }
}

}  // namespace

Result<SampleTrackPaths> sample_track_paths(const LocalLibrary& engine,
                                            const std::vector<std::int64_t>& album_ids) {
  SampleTrackPaths paths;
  if (album_ids.empty()) return paths;
  const std::unordered_set<std::int64_t> wanted(album_ids.begin(), album_ids.end());
  auto read = engine.read_connection();
  // One pass in table order keeping each album's first track by (disc, track, id): sorting every
  // present track for the window costs more than the pass itself.
  auto statement = (*read).prepare(
      "SELECT t.album_id, t.disc_number, t.track_number, t.id, f.absolute_path FROM tracks t "
      "JOIN files f ON f.id = t.file_id WHERE t.status = 'present' AND t.album_id IS NOT NULL");
  if (!statement) return std::move(statement).error();
  using Position = std::tuple<std::int64_t, std::int64_t, std::int64_t>;
  std::unordered_map<std::int64_t, Position> first;
  const auto number = [&](int column) -> std::optional<std::int64_t> {
    switch (statement->column_type(column)) {
      case sqlite::ColumnType::Null:
        return 0;
      case sqlite::ColumnType::Integer:
        return statement->get_int64(column);
      default:
        return std::nullopt;
    }
  };
  while (true) {
    auto has_row = statement->step();
    if (!has_row) return std::move(has_row).error();
    if (!*has_row) return paths;
    const auto album_id = statement->get_int64(0);
    if (!wanted.contains(album_id)) continue;
    const auto disc = number(1);
    const auto track = number(2);
    if (!disc || !track) {
      *statement = sqlite::Statement();
      return sample_track_paths_sorted(*read, wanted);
    }
    const Position position{*disc, *track, statement->get_int64(3)};
    auto [at, inserted] = first.try_emplace(album_id, position);
    if (!inserted) {
      if (!(position < at->second)) continue;
      at->second = position;
    }
    paths.insert_or_assign(album_id, statement->get_text(4));
  }
}

// ---- precedence ----

Result<ArtworkPrecedenceRepair> repair_artwork_precedence_scoped(
    const LocalLibrary& engine, const std::optional<std::vector<std::int64_t>>& album_ids) {
  ArtworkPrecedenceRepair result;
  if (album_ids && album_ids->empty()) return result;
  const std::string now = catalogue_now_text();
  {
    DbConnectionGuard write = engine.connection();
    auto statement = write->prepare(
        "UPDATE albums SET cover_art_url = NULL, updated_at = ?1 "
        "WHERE cover_art_url IS NOT NULL AND TRIM(cover_art_url) <> '' AND artwork_id IS NOT NULL "
        "AND EXISTS (SELECT 1 FROM artwork w WHERE w.id = albums.artwork_id "
        "AND w.source IN ('embedded', 'folder'))" +
        scope_clause("id", album_ids));
    if (!statement) return std::move(statement).error();
    if (auto bound = statement->bind(1, now); !bound) return std::move(bound).error();
    if (album_ids) {
      if (auto bound = sql::bind_ids(*statement, 1, *album_ids); !bound) return std::move(bound).error();
    }
    if (auto ran = statement->run(); !ran) return std::move(ran).error();
    result.repaired = result.reverted = saturating_count(write->changes());
  }

  std::vector<std::int64_t> with_cloud_url;
  {
    auto read = engine.read_connection();
    auto statement = (*read).prepare(
        "SELECT a.id FROM albums a LEFT JOIN artwork w ON w.id = a.artwork_id "
        "WHERE a.cover_art_url IS NOT NULL AND TRIM(a.cover_art_url) <> '' "
        "AND (a.artwork_id IS NULL OR w.id IS NULL OR w.source NOT IN ('embedded', 'folder'))" +
        scope_clause("a.id", album_ids) + " ORDER BY a.id");
    if (!statement) return std::move(statement).error();
    if (album_ids) {
      if (auto bound = sql::bind_ids(*statement, 0, *album_ids); !bound) return std::move(bound).error();
    }
    auto ids = read_ids(*statement);
    if (!ids) return std::move(ids).error();
    with_cloud_url = std::move(*ids);
  }

  for (const std::int64_t album_id : with_cloud_url) {
    ++result.repaired;
    auto path = sample_track_path(engine, album_id);
    if (!path) return std::move(path).error();
    if (!*path || !offers_local_picture(engine, **path)) continue;
    auto local = album_has_local_artwork(engine, album_id);
    if (!local) return std::move(local).error();
    if (!*local) {
      if (auto job = run_artwork_job(engine, **path); !job) return std::move(job).error();
      local = album_has_local_artwork(engine, album_id);
      if (!local) return std::move(local).error();
    }
    // The cloud cover goes only once a local one took its place: a picture that turns out
    // unusable must not leave the album with no cover at all.
    if (!*local) continue;
    {
      DbConnectionGuard write = engine.connection();
      auto cleared = write->execute(
          "UPDATE albums SET cover_art_url = NULL, updated_at = ?1 WHERE id = ?2", now, album_id);
      if (!cleared) return std::move(cleared).error();
    }
    ++result.reverted;
  }

  std::vector<tracing::Field> fields;
  if (album_ids) fields.emplace_back("scope_albums", album_ids->size());
  fields.emplace_back("library_wide", !album_ids.has_value());
  tracing::emit(Level::Info, kRepairTarget,
                "[artwork] repaired n=" + std::to_string(result.repaired) +
                    " enrichment_overwrites_reverted=" + std::to_string(result.reverted),
                fields);
  return result;
}

// ---- library_meta ----

Result<std::optional<std::string>> read_library_meta(const LocalLibrary& engine,
                                                     std::string_view key) {
  auto read = engine.read_connection();
  return (*read).query_optional<std::string>("SELECT value FROM library_meta WHERE key = ?1", key);
}

Status write_library_meta(const LocalLibrary& engine, std::string_view key, std::string_view value) {
  DbConnectionGuard write = engine.connection();
  auto written = write->execute(
      "INSERT INTO library_meta(key, value) VALUES (?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      key, value);
  if (!written) return std::move(written).error();
  return {};
}

// ---- fingerprints and recorded outcome ----

std::string candidate_fingerprint(std::vector<std::int64_t> album_ids) {
  std::sort(album_ids.begin(), album_ids.end());
  std::string joined;
  for (std::size_t i = 0; i < album_ids.size(); ++i) {
    if (i > 0) joined += ',';
    joined += std::to_string(album_ids[i]);
  }
  return hash::to_hex(hash::sha256(joined));
}

namespace {

std::string mtime_fingerprint_of(std::vector<std::int64_t> album_ids, const SampleTrackPaths& paths) {
  std::sort(album_ids.begin(), album_ids.end());
  std::string hashed;
  for (const std::int64_t album_id : album_ids) {
    const auto bits = static_cast<std::uint64_t>(album_id);
    for (int byte = 0; byte < 8; ++byte) hashed += static_cast<char>((bits >> (8 * byte)) & 0xff);
    const auto path = paths.find(album_id);
    if (path == paths.end()) continue;
    struct stat info {};
    if (::stat(path->second.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    hashed += modification_time_text(info);
  }
  return hash::to_hex(hash::sha256(hashed));
}

Status record_outcome_with_paths(const LocalLibrary& engine, std::string_view fingerprint,
                                 const std::vector<std::int64_t>& candidates,
                                 const SampleTrackPaths& paths, std::uint32_t extracted) {
  if (auto s = write_library_meta(engine, kLastExtractedKey, std::to_string(extracted)); !s) return s;
  if (auto s = write_library_meta(engine, kFingerprintKey, fingerprint); !s) return s;
  if (auto s = write_library_meta(engine, kMtimeFingerprintKey, mtime_fingerprint_of(candidates, paths));
      !s) {
    return s;
  }
  if (extracted != 0) return write_library_meta(engine, kExtractedOnceKey, "1");
  return {};
}

}  // namespace

Result<std::string> candidate_mtime_fingerprint(const LocalLibrary& engine,
                                                std::vector<std::int64_t> album_ids) {
  auto paths = sample_track_paths(engine, album_ids);
  if (!paths) return std::move(paths).error();
  return mtime_fingerprint_of(std::move(album_ids), *paths);
}

Status record_repair_outcome(const LocalLibrary& engine, std::string_view fingerprint,
                             const std::vector<std::int64_t>& candidates, std::uint32_t extracted) {
  auto paths = sample_track_paths(engine, candidates);
  if (!paths) return std::move(paths).error();
  return record_outcome_with_paths(engine, fingerprint, candidates, *paths, extracted);
}

Status invalidate_zero_extraction_repair_state(const LocalLibrary& engine) {
  if (auto s = write_library_meta(engine, kFingerprintKey, ""); !s) return s;
  return write_library_meta(engine, kMtimeFingerprintKey, "");
}

// ---- missing local artwork ----

namespace {

// What the last zero-extraction repair recorded, beside the library's albums missing a local
// cover now.
struct MissingArtworkSearch {
  std::vector<std::int64_t> candidates;
  std::string fingerprint;
  SampleTrackPaths paths;
  bool recorded_zero_for_these = false;  // the same candidates, and nothing extracted from them
  bool unchanged = false;                // also the same sample files' modification times
};

Result<MissingArtworkSearch> read_missing_artwork_search(const LocalLibrary& engine) {
  MissingArtworkSearch search;
  auto listed = local_pass::albums_missing_local_artwork_scoped(engine, std::nullopt);
  if (!listed) return std::move(listed).error();
  search.candidates = std::move(*listed);
  if (search.candidates.empty()) return search;
  search.fingerprint = candidate_fingerprint(search.candidates);
  auto paths = sample_track_paths(engine, search.candidates);
  if (!paths) return std::move(paths).error();
  search.paths = std::move(*paths);
  auto stored = read_library_meta(engine, kFingerprintKey);
  if (!stored) return std::move(stored).error();
  auto last_extracted = read_library_meta(engine, kLastExtractedKey);
  if (!last_extracted) return std::move(last_extracted).error();
  search.recorded_zero_for_these = *stored && !(*stored)->empty() && **stored == search.fingerprint &&
                                   *last_extracted && **last_extracted == "0";
  if (!search.recorded_zero_for_these) return search;
  auto stored_mtimes = read_library_meta(engine, kMtimeFingerprintKey);
  if (!stored_mtimes) return std::move(stored_mtimes).error();
  search.unchanged = *stored_mtimes && **stored_mtimes == mtime_fingerprint_of(search.candidates, search.paths);
  return search;
}

}  // namespace

Result<bool> missing_artwork_search_unchanged(const LocalLibrary& engine) {
  auto search = read_missing_artwork_search(engine);
  if (!search) return std::move(search).error();
  return search->candidates.empty() || search->unchanged;
}

Result<MissingArtworkRepairReport> repair_missing_extracted_artwork(const LocalLibrary& engine) {
  MissingArtworkRepairReport report;
  auto search = read_missing_artwork_search(engine);
  if (!search) return std::move(search).error();
  if (search->candidates.empty() || search->unchanged) {
    report.skipped = true;
    return report;
  }
  if (search->recorded_zero_for_these) {
    if (auto s = invalidate_zero_extraction_repair_state(engine); !s) return std::move(s).error();
  }
  const std::vector<std::int64_t>& candidates = search->candidates;
  const std::string& fingerprint = search->fingerprint;
  const SampleTrackPaths* paths = &search->paths;

  report.candidates = saturating_count(candidates.size());
  tracing::emit(Level::Info, kRepairTarget, "[artwork] post-path-repair extraction pass starting",
                {{"candidates", report.candidates}, {"fingerprint", fingerprint}});
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t first = 0; first < candidates.size(); first += kGroup) {
    const std::size_t end = std::min(candidates.size(), first + kGroup);
    bool group_ran_jobs = false;
    // The group's covers in one read; once a job has run in the group, album by album, since a
    // job may have covered more than its own album.
    auto covered = albums_with_local_artwork(
        engine, std::vector<std::int64_t>(candidates.begin() + static_cast<std::ptrdiff_t>(first),
                                          candidates.begin() + static_cast<std::ptrdiff_t>(end)));
    if (!covered) return std::move(covered).error();
    for (std::size_t i = first; i < end; ++i) {
      const std::int64_t album_id = candidates[i];
      Result<bool> local = covered->contains(album_id);
      if (group_ran_jobs) local = album_has_local_artwork(engine, album_id);
      if (!local) return std::move(local).error();
      if (*local) continue;
      const auto path = paths->find(album_id);
      if (path == paths->end() || !is_regular_file(path->second)) {
        ++report.skipped_missing_path;
        continue;
      }
      // The scan's walk may have read this very file and its folder already and found nothing.
      if (scanner::walk_art_probe::found_no_local_picture(engine.scan_session(), path->second) ||
          !offers_local_picture(engine, path->second)) {
        ++report.skipped_no_local_art;
        continue;
      }
      group_ran_jobs = true;
      if (auto job = run_artwork_job(engine, path->second); !job) return std::move(job).error();
      local = album_has_local_artwork(engine, album_id);
      if (!local) return std::move(local).error();
      if (*local) ++report.extracted;
    }
    // Holding no connection here lets the web view's reads and writes through. A group that
    // only read (every album covered already, or known to have no local picture) kept no
    // writer from them: it is not paced, which at 10,000 such albums saves over 3 s.
    std::this_thread::yield();
    if (group_ran_jobs) std::this_thread::sleep_for(kGroupPause);
  }
  if (auto s = record_outcome_with_paths(engine, fingerprint, candidates, *paths, report.extracted);
      !s) {
    return std::move(s).error();
  }
  report.duration_ms = elapsed_millis_since(started);
  tracing::emit(Level::Info, kRepairTarget, "[artwork] post-path-repair extraction pass complete",
                {{"candidates", report.candidates},
                 {"extracted", report.extracted},
                 {"skipped_no_local_art", report.skipped_no_local_art},
                 {"skipped_missing_path", report.skipped_missing_path},
                 {"duration_ms", report.duration_ms}});
  return report;
}

}  // namespace corvane::local::artwork::repair
