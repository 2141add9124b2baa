#include "corvane-local/artwork/local_pass.hpp"

#include <filesystem>
#include <limits>
#include <system_error>
#include <thread>

#include "corvane-local/artwork/embedded.hpp"
#include "corvane-local/artwork/folder_sidecar.hpp"
#include "corvane-local/artwork/job.hpp"
#include "corvane-local/artwork/repair.hpp"
#include "common/tracing.hpp"
#include "common/utf8.hpp"
#include "corvane-local/db/sql_util.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/scanner/walk_art_probe.hpp"

namespace corvane::local::artwork {
namespace {

namespace stdfs = std::filesystem;
using tracing::Level;

constexpr std::string_view kLocalPassTarget = "corvane_local::artwork";
constexpr std::size_t kWorkerGroup = 32;

bool is_regular_file(const std::string& path) {
  std::error_code error;
  return stdfs::is_regular_file(stdfs::path(path), error);
}

bool offers_local_picture(const LocalLibrary& engine, const std::string& path) {
  return embedded_artwork_available(path, engine.scan_session().tag_warnings) ||
         folder_sidecar::folder_sidecar_exists_for_track(path);
}

Result<std::int64_t> count_on_read(const LocalLibrary& engine, std::string_view sql_text) {
  auto read = engine.read_connection();
  return (*read).query_one<std::int64_t>(sql_text);
}

}  // namespace

std::uint32_t saturating_count(std::size_t count) {
  return count > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(count);
}

std::uint32_t saturating_count(std::int64_t count) {
  if (count < 0) return 0;
  return saturating_count(static_cast<std::size_t>(count));
}

std::uint64_t elapsed_millis_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

Result<bool> album_has_local_artwork(const LocalLibrary& engine, std::int64_t album_id) {
  auto read = engine.read_connection();
  return (*read).query_one<bool>(
      "SELECT EXISTS (SELECT 1 FROM albums a JOIN artwork w ON w.id = a.artwork_id "
      "WHERE a.id = ?1 AND w.source IN ('embedded', 'folder'))",
      album_id);
}

Result<bool> extract_local_art_for_album(const LocalLibrary& engine, std::int64_t album_id) {
  auto already = album_has_local_artwork(engine, album_id);
  if (!already) return std::move(already).error();
  if (*already) return false;
  auto path = repair::sample_track_path(engine, album_id);
  if (!path) return std::move(path).error();
  if (!*path || !is_regular_file(**path) || !offers_local_picture(engine, **path)) return false;
  const std::string job_path = utf8::is_valid_utf8(**path) ? **path : std::string();
  if (auto extracted = extract_artwork_for_job(engine, std::nullopt, job_path); !extracted) {
    return std::move(extracted).error();
  }
  return album_has_local_artwork(engine, album_id);
}

}  // namespace corvane::local::artwork

namespace corvane::local::artwork::local_pass {
namespace {

void tally(FastLocalArtPassReport& report, LocalArtWorkerOutcome outcome) {
  switch (outcome) {
    case LocalArtWorkerOutcome::CoveredFromLocal:
      ++report.covers_from_local;
      break;
    case LocalArtWorkerOutcome::NoLocalArt:
      ++report.skipped_no_local_art;
      break;
    case LocalArtWorkerOutcome::MissingPath:
      ++report.skipped_missing_path;
      break;
  }
}

// A worker's slot: filled by its thread before the thread ends; left empty when the worker
// ended abnormally.
struct WorkerSlot {
  std::int64_t album_id = 0;
  std::optional<LocalArtWorkerOutcome> outcome;
  std::thread thread;
};

}  // namespace

LocalArtWorkerOutcome run_local_art_worker(const LocalLibrary& engine, std::int64_t album_id) {
  auto path = repair::sample_track_path(engine, album_id);
  if (!path || !*path || !is_regular_file(**path)) return LocalArtWorkerOutcome::MissingPath;
  // The scan's walk may have read this very file and its folder already and found nothing.
  if (scanner::walk_art_probe::found_no_local_picture(engine.scan_session(), **path) ||
      !offers_local_picture(engine, **path)) {
    return LocalArtWorkerOutcome::NoLocalArt;
  }
  auto extracted = extract_local_art_for_album(engine, album_id);
  if (!extracted) {
    tracing::emit(Level::Warn, kLocalPassTarget, "fast local-art pass album failed",
                  {{"album_id", album_id}, {"error", extracted.error().message}});
    return LocalArtWorkerOutcome::NoLocalArt;
  }
  return *extracted ? LocalArtWorkerOutcome::CoveredFromLocal : LocalArtWorkerOutcome::NoLocalArt;
}

FastLocalArtPassReport run_local_art_workers_for_albums(const LocalLibrary& engine,
                                                        const std::vector<std::int64_t>& album_ids) {
  FastLocalArtPassReport report;
  report.candidates = saturating_count(album_ids.size());
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t first = 0; first < album_ids.size(); first += kWorkerGroup) {
    const std::size_t end = std::min(album_ids.size(), first + kWorkerGroup);
    std::vector<WorkerSlot> slots(end - first);
    for (std::size_t i = 0; i < slots.size(); ++i) {
      WorkerSlot& slot = slots[i];
      slot.album_id = album_ids[first + i];
      auto body = [engine_share = engine, &slot] {
        try {
          slot.outcome = run_local_art_worker(engine_share, slot.album_id);
        } catch (...) {
          // Counted as no local art below; the other workers go on.
        }
      };
      try {
        slot.thread = std::thread(body);
      } catch (const std::system_error&) {
        // The system refused another thread: work on this album here rather than report an
        // album nobody looked at.
        body();
      }
    }
    for (WorkerSlot& slot : slots) {
      if (slot.thread.joinable()) slot.thread.join();
      tally(report, slot.outcome.value_or(LocalArtWorkerOutcome::NoLocalArt));
    }
    std::this_thread::yield();
  }
  report.local_art_pass_duration = elapsed_millis_since(started);
  return report;
}

Result<FastLocalArtPassReport> run_fast_local_art_pass_for_albums(
    const LocalLibrary& engine, const std::vector<std::int64_t>& album_ids) {
  FastLocalArtPassReport report;
  if (!album_ids.empty()) {
    tracing::emit(Level::Info, kLocalPassTarget, "[artwork] fast local-art pass starting",
                  {{"candidates", saturating_count(album_ids.size())}});
    report = run_local_art_workers_for_albums(engine, album_ids);
  }
  auto pending = count_covers_pending_cloud(engine);
  if (!pending) return std::move(pending).error();
  report.covers_pending_cloud = *pending;
  if (album_ids.empty()) return report;
  tracing::emit(Level::Info, kLocalPassTarget, "[artwork] fast local-art pass complete",
                {{"local_art_pass_duration", report.local_art_pass_duration},
                 {"covers_from_local", report.covers_from_local},
                 {"covers_pending_cloud", report.covers_pending_cloud},
                 {"candidates", report.candidates},
                 {"skipped_no_local_art", report.skipped_no_local_art},
                 {"skipped_missing_path", report.skipped_missing_path}});
  return report;
}

Result<std::vector<std::int64_t>> albums_missing_local_artwork_scoped(
    const LocalLibrary& engine, const std::optional<std::vector<std::int64_t>>& folder_ids) {
  if (folder_ids && folder_ids->empty()) return std::vector<std::int64_t>();
  constexpr std::string_view kNotLocal =
      "(a.artwork_id IS NULL OR w.id IS NULL OR w.source NOT IN ('embedded', 'folder'))";
  std::string sql_text;
  if (folder_ids) {
    sql_text = "SELECT DISTINCT a.id FROM albums a "
               "JOIN tracks t ON t.album_id = a.id AND t.status = 'present' "
               "LEFT JOIN artwork w ON w.id = a.artwork_id "
               "JOIN files f ON f.id = t.file_id AND f.folder_id IN (" +
               sql::placeholders(folder_ids->size()) + ") WHERE " + std::string(kNotLocal);
  } else {
    // Album by album, one present track is enough: a join would visit every track and then
    // throw the repeats away.
    sql_text = "SELECT a.id FROM albums a LEFT JOIN artwork w ON w.id = a.artwork_id WHERE " +
               std::string(kNotLocal) +
               " AND EXISTS (SELECT 1 FROM tracks t WHERE t.album_id = a.id AND t.status = 'present') "
               "ORDER BY a.id";
  }
  auto read = engine.read_connection();
  auto statement = (*read).prepare(sql_text);
  if (!statement) return std::move(statement).error();
  if (folder_ids) {
    if (auto bound = sql::bind_ids(*statement, 0, *folder_ids); !bound) return std::move(bound).error();
  }
  return sql::collect<std::int64_t>(*statement, [](const sqlite::Statement& row) {
    return row.read<std::int64_t>(0);
  });
}

Result<std::uint32_t> count_covers_pending_cloud(const LocalLibrary& engine) {
  auto count = count_on_read(
      engine,
      "SELECT COUNT(DISTINCT a.id) FROM albums a JOIN tracks t ON t.album_id = a.id "
      "WHERE t.status = 'present' AND a.artwork_id IS NULL");
  if (!count) return std::move(count).error();
  return saturating_count(*count);
}

}  // namespace corvane::local::artwork::local_pass
