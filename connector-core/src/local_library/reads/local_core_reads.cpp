#include "local_library/reads/local_core_reads.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "corvane-local/artwork/repair.hpp"
#include "corvane-local/catalog/album_file_rows.hpp"
#include "corvane-local/catalog/catalog_counts.hpp"
#include "corvane-local/catalog/rows_by_id.hpp"
#include "corvane-local/clock_text.hpp"
#include "corvane-local/db/scan_lock.hpp"
#include "corvane-local/edits/album_retag.hpp"
#include "corvane-local/jobs/jobs_by_file.hpp"
#include "corvane-local/jobs/reclaim.hpp"
#include "corvane-local/scanner/tags/folder_consensus.hpp"
#include "corvane-local/scanner/tags/sweeps.hpp"
#include "logging/logging.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::local_core_adapter {
namespace {

// A drain whose claims keep failing gives up after this many failures in a row.
constexpr int kDrainFailureLimit = 8;

template <typename Page, typename Each>
Status for_each_page(Page page, Each each) {
  for (std::uint32_t offset = 0;; offset += kReadPageSize) {
    auto rows = page(kReadPageSize, offset);
    if (!rows) return std::move(rows).error();
    if (rows->empty()) return {};
    each(*rows);
    if (offset > std::numeric_limits<std::uint32_t>::max() - kReadPageSize) return {};
  }
}

Result<std::vector<local::catalog::AlbumFileRow>> present_album_files(const std::filesystem::path& db_path, std::int64_t album_id) {
  auto db = sqlite::Database::open(db_path.string(), sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate | sqlite::open_flags::kNoMutex);
  if (!db) return Error("open db for reread_album failed: " + db.error().message);
  (void)db->set_busy_timeout(std::chrono::seconds(5));
  return local::catalog::read_present_album_files(*db, album_id);
}

// Running jobs of these files go back to pending only when their claim outlived the lease and
// no scan runs: a younger claim may be a live drain worker's, and a job must never run twice.
Status reclaim_album_jobs(const local::LocalLibrary& engine, const std::vector<std::int64_t>& file_ids) {
  auto scanning = local::db::scan_lock::DbScanLock::is_scan_active(engine.config().db_path);
  if (scanning && *scanning) return {};
  const std::string now = local::catalogue_now_text();
  const std::string cutoff =
      local::catalogue_time_text(time::SystemTime(std::chrono::system_clock::now() - local::jobs::kClaimLease));
  auto changed = engine.with_write_connection([&](sqlite::Database& db) {
    return local::jobs::requeue_stale_running_jobs_of_files(db, file_ids, now, cutoff);
  });
  if (!changed) return std::move(changed).error();
  return {};
}

}  // namespace

// One count, not the album list read page by page: every page of that list sorts the whole
// table again, so its cost grew with the square of the albums (seconds at 50k single-file
// albums, before the scan could answer). The list holds one row per album, as the count does.
Result<std::uint32_t> total_albums(const local::LocalLibrary& engine) {
  auto db = engine.read_connection();
  auto counted = local::catalog_counts::count_albums(*db);
  if (!counted) return Error("failed listing local-core albums: " + counted.error().message);
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(*counted, 0)),
                              std::numeric_limits<std::uint32_t>::max()));
}

Result<std::map<std::int64_t, local::model::LibraryFile>> load_file_map(const local::LocalLibrary& engine) {
  std::map<std::int64_t, local::model::LibraryFile> files;
  auto listed = for_each_page([&](std::uint32_t limit, std::uint32_t offset) { return engine.list_files(limit, offset); },
                              [&](const auto& rows) {
                                for (const auto& file : rows) files.insert_or_assign(file.id, file);
                              });
  if (!listed) return Error("failed listing local-core files: " + listed.error().message);
  return files;
}

// Only the files and albums the tracks name are read: a search answer of a few dozen hits
// must not cost a pass over the whole catalogue.
Result<std::vector<AdapterTrack>> compose_tracks(const local::LocalLibrary& engine,
                                                 std::vector<local::model::TrackSummary> tracks) {
  std::vector<std::int64_t> file_ids, album_ids;
  for (const auto& track : tracks) {
    file_ids.push_back(track.file_id);
    if (track.album_id) album_ids.push_back(*track.album_id);
  }
  std::map<std::int64_t, local::model::LibraryFile> files;
  auto found_files = local::files_with_ids(engine, file_ids);
  if (!found_files) return Error("failed listing local-core files: " + found_files.error().message);
  for (auto& file : *found_files) files.insert_or_assign(file.id, std::move(file));
  std::map<std::int64_t, std::string> artists;
  auto found_albums = local::albums_with_ids(engine, album_ids);
  if (!found_albums) return Error("failed listing local-core albums for artist map: " + found_albums.error().message);
  for (const auto& album : *found_albums) {
    if (album.album_artist_name) artists[album.id] = *album.album_artist_name;
  }
  std::vector<AdapterTrack> out;
  out.reserve(tracks.size());
  for (auto& track : tracks) {
    auto file = files.find(track.file_id);
    if (file == files.end()) {
      return Error(fmt::format("missing file record for track {} file_id={}", track.id, track.file_id));
    }
    AdapterTrack composed;
    composed.file_path = file->second.absolute_path;
    composed.file_size_bytes = std::max<std::int64_t>(file->second.size_bytes, 0);
    auto artist = track.album_id ? artists.find(*track.album_id) : artists.end();
    composed.album_artist = artist != artists.end() ? artist->second : "Unknown Artist";
    composed.track = std::move(track);
    out.push_back(std::move(composed));
  }
  return out;
}

Result<SearchAnswer> local_core_search(LocalCoreHandle& core, std::string_view query, std::uint32_t limit) {
  auto engine = local_core(core);
  if (!engine) return std::move(engine).error();
  auto found = (*engine)->ranked_search(query, limit, false);
  if (!found) return Error("local-core ranked_search failed: " + found.error().message);
  auto tracks = compose_tracks(**engine, std::move(found->tracks));
  if (!tracks) return std::move(tracks).error();
  return SearchAnswer{std::move(*tracks), std::move(found->albums), std::move(found->artists)};
}

Result<std::size_t> drain_jobs_for_file_ids(const local::LocalLibrary& engine, const std::vector<std::int64_t>& file_ids) {
  if (auto reclaimed = reclaim_album_jobs(engine, file_ids); !reclaimed) {
    return Error("reclaim running jobs failed: " + reclaimed.error().message);
  }
  std::size_t processed = 0;
  int failures_in_a_row = 0;
  while (failures_in_a_row < kDrainFailureLimit) {
    auto ran = engine.process_one_pending_job_for_file_ids(file_ids);
    if (!ran) {
      ++failures_in_a_row;
      CORVANE_LOG_WARN(kTarget, "[local-core] reread_album job error: {}", ran.error().message);
      continue;
    }
    if (!*ran) break;
    failures_in_a_row = 0;
    ++processed;
  }
  return processed;
}

std::uint32_t run_scoped_post_scan_for_album(const local::LocalLibrary& engine, std::int64_t album_id) {
  CORVANE_LOG_INFO(kTarget, "[local-core] reread_album scoped post-scan: album_id={}", album_id);
  std::uint32_t repaired = 0;
  if (auto va = engine.repair_va_misfiled_albums_scoped({album_id}); !va) {
    CORVANE_LOG_WARN(kTarget, "[local-core] reread_album VA repair failed: {}", va.error().message);
  } else {
    repaired = *va;
    if (repaired > 0) {
      CORVANE_LOG_INFO(kTarget, "[local-core] reread_album repaired {} album(s) misfiled under Various Artists (scoped)",
                       repaired);
    }
  }
  auto art = engine.repair_artwork_precedence_scoped(std::vector<std::int64_t>{album_id});
  if (!art) {
    CORVANE_LOG_WARN(kTarget, "[local-core] reread_album artwork repair failed: {}", art.error().message);
  } else if (art->repaired > 0 || art->reverted > 0) {
    CORVANE_LOG_INFO(kTarget, "[local-core] reread_album artwork precedence repaired={} reverted={} (scoped)",
                     art->repaired, art->reverted);
  }
  return repaired;
}

Result<RereadAlbumOutcome> local_core_reread_album(LocalCoreHandle& core, std::int64_t album_id) {
  auto engine = local_core(core);
  if (!engine) return std::move(engine).error();
  auto rows = present_album_files((*engine)->config().db_path, album_id);
  if (!rows) return std::move(rows).error();
  if (rows->empty()) return Error(fmt::format("album {} has no present files — nothing to reread", album_id));
  RereadAlbumOutcome outcome;
  outcome.album_id = album_id;
  std::vector<std::int64_t> file_ids;
  std::set<std::int64_t> folders;
  std::set<std::string> dirs;
  for (const auto& row : *rows) {
    file_ids.push_back(row.file_id);
    folders.insert(row.folder_id);
    const auto parent = std::filesystem::path(row.path).parent_path();
    if (!parent.empty()) dirs.insert(parent.string());
  }
  outcome.folder_ids.assign(folders.begin(), folders.end());
  CORVANE_LOG_INFO(kTarget, "[local-core] reread_album album_id={} files={} folder_ids={} dirs={}", album_id,
                   file_ids.size(), outcome.folder_ids, dirs);
  local::scanner::tags::FolderSnapshotWaitSkip skip_snapshot_wait((*engine)->inner()->folder_gate);
  auto queued = local::album_retag::start_force_retag_album(**engine, album_id);
  if (!queued) return Error("force retag album failed: " + queued.error().message);
  outcome.files_updated = static_cast<std::int64_t>(queued->files);
  CORVANE_LOG_INFO(kTarget, "[local-core] reread_album queued tag re-read files_updated={} folders={}", queued->files,
                   queued->folder_ids);
  auto drained = drain_jobs_for_file_ids(**engine, file_ids);
  if (!drained) return std::move(drained).error();
  outcome.jobs_processed = *drained;
  // The jobs only staged the files' new tags: the album shows them once its folders are
  // materialised, still without waiting for folder snapshots (a folder a scan is reading is
  // left to that scan's own sweep).
  auto swept = local::scanner::tags::sweep_materialize_ready_folders(**engine, outcome.folder_ids, "reread_album");
  if (!swept) return Error("reread_album materialization failed: " + swept.error().message);
  outcome.albums_repaired = run_scoped_post_scan_for_album(**engine, album_id);
  CORVANE_LOG_INFO(kTarget, "[local-core] reread_album complete album_id={} jobs_processed={} albums_repaired={} orphans_pruned=0",
                   album_id, outcome.jobs_processed, outcome.albums_repaired);
  return outcome;
}

}  // namespace corvane::local_core_adapter
