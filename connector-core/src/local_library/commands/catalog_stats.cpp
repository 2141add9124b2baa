#include "local_library/commands/catalog_stats.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "common/runtime.hpp"
#include "corvane-local/artwork/cover_counts.hpp"
#include "corvane-local/catalog/catalog_counts.hpp"
#include "corvane-local/jobs/enrichment_job_rows.hpp"
#include "corvane-local/scan_skips/skip_rows.hpp"
#include "covers/external_covers.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "local_library/reads/boot_catalog_snapshot.hpp"
#include "local_library/commands/library_reads.hpp"
#include "local_library/commands/stable_id.hpp"
#include "local_library/reads/read_governance.hpp"
#include "local_library/scan_orchestration/scan_session.hpp"
#include "local_library/sources/source_walk_state.hpp"
#include "local_library/sources/sources.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::local_library::commands {
namespace {

namespace catalog_counts = local::catalog_counts;
namespace cover_counts = local::artwork::cover_counts;
using cover_counts::ArtworkSource;

constexpr std::string_view kStatsCommand = "local_library_get_stats";
constexpr std::string_view kPlaceholderMarker = "0000000000000001";

std::int64_t count_or_zero(Result<std::int64_t> counted) { return counted.value_or(0); }

Result<std::int64_t> count_or_error(Result<std::int64_t> counted, std::string_view prefix) {
  if (!counted) return Error(std::string(prefix) + counted.error().message);
  return counted;
}

bool running_enrichment(sqlite::Database& db) {
  auto running = local::jobs::count_running_enrichment_jobs(db);
  return running.ok() && *running > 0;
}

nlohmann::json formats_by_count(sqlite::Database& db, nlohmann::json& formats) {
  nlohmann::json by_format = nlohmann::json::array();
  formats = nlohmann::json::object();
  auto counted = catalog_counts::count_tracks_by_format(db);
  if (counted.failure && counted.failure->stage == local::sql::RowStage::prepare) {
    CORVANE_LOG_ERROR(kCommandsTarget, "local_library_get_stats by_format prepare failed: {}",
                      counted.failure->error.message);
    return by_format;
  }
  for (const auto& row : counted.rows) {
    if (!row) {
      CORVANE_LOG_ERROR(kCommandsTarget, "local_library_get_stats by_format row read failed: {}", row.error().message);
      continue;
    }
    const std::string format = row->format.empty() ? std::string("unknown") : row->format;
    by_format.push_back(nlohmann::json{{"format", format}, {"count", row->count}});
    formats[format] = row->count;
  }
  if (counted.failure) {
    CORVANE_LOG_ERROR(kCommandsTarget, "local_library_get_stats by_format row read failed: {}",
                      counted.failure->error.message);
  }
  return by_format;
}

std::vector<std::string> empty_source_labels() {
  std::vector<std::string> labels;
  auto registered = sources::read_sources_json();
  if (!registered) return labels;
  for (const auto& source : *registered) {
    if (source.status == "offline" || source.status == "auth_failed" || source.status == "unmounted") continue;
    if (source_walk_state::source_completed_empty_walk_is_current(source)) labels.push_back(source.label);
  }
  return labels;
}

}  // namespace

Result<CatalogStats> catalog_stats(sqlite::Database& db) {
  CatalogStats stats;
  auto albums = count_or_error(catalog_counts::count_albums_with_tracks(db), "count indexed albums failed: ");
  if (!albums) return std::move(albums).error();
  auto artists = count_or_error(catalog_counts::count_artists_with_tracks(db, table_exists(db, "track_artists")),
                                "count indexed artists failed: ");
  if (!artists) return std::move(artists).error();
  auto tracks = count_or_error(catalog_counts::count_tracks(db), "count tracks failed: ");
  if (!tracks) return std::move(tracks).error();
  stats.albums = *albums;
  stats.artists = *artists;
  stats.tracks = *tracks;
  stats.albums_all = count_or_zero(catalog_counts::count_albums(db));
  stats.artists_all = count_or_zero(catalog_counts::count_artists(db));
  return stats;
}

Result<CatalogStats> catalog_stats_snapshot(local_core_adapter::LocalCoreHandle& core) {
  return with_catalog_read<CatalogStats>(core, [](sqlite::Database& db) { return catalog_stats(db); });
}

Result<std::int64_t> count_canonical_albums(sqlite::Database& db) {
  return count_or_error(catalog_counts::count_canonical_albums(db), "count canonical albums failed: ");
}

Result<std::int64_t> count_albums_with_zero_present_tracks(sqlite::Database& db) {
  return count_or_error(catalog_counts::count_albums_without_present_tracks(db),
                        "count zero-present-track albums failed: ");
}

nlohmann::json to_json(const CatalogStats& stats) {
  nlohmann::json counts;
  counts["albums"] = stats.albums;
  counts["artists"] = stats.artists;
  counts["tracks"] = stats.tracks;
  counts["total_albums"] = stats.albums;
  counts["total_tracks"] = stats.tracks;
  counts["total"] = stats.tracks;
  counts["albums_all"] = stats.albums_all;
  counts["artists_all"] = stats.artists_all;
  return counts;
}

Result<nlohmann::json> build_get_stats_payload(sqlite::Database& db) {
  auto stats = catalog_stats(db);
  if (!stats) return std::move(stats).error();
  const std::int64_t skips =
      table_exists(db, "scan_skips") ? count_or_zero(local::scan_skips::count_unresolved_skips(db)) : 0;
  const std::int64_t tag_errors =
      table_exists(db, "scan_skips") ? count_or_zero(local::scan_skips::count_unresolved_tag_error_skips(db)) : 0;
  const std::int64_t terminal = count_or_zero(catalog_counts::count_enrichment_terminal_albums(db));
  const std::int64_t retryable = count_or_zero(local::jobs::count_retryable_pending_enrichment_jobs(db));
  const bool banner = retryable > 0 || running_enrichment(db);
  const std::int64_t duration = count_or_zero(catalog_counts::total_track_seconds(db));
  const std::int64_t size = count_or_zero(catalog_counts::total_track_size_bytes(db));
  nlohmann::json formats;
  nlohmann::json by_format = formats_by_count(db, formats);
  nlohmann::json payload = to_json(*stats);
  payload["success"] = true;
  payload["total_duration_sec"] = duration;
  payload["total_size_bytes"] = size;
  payload["by_format"] = std::move(by_format);
  payload["formats"] = std::move(formats);
  payload["files_need_attention"] = skips;
  payload["files_need_attention_tag_errors"] = tag_errors;
  payload["enrichment_terminal_failures"] = terminal;
  payload["enrichment_retryable_pending"] = retryable;
  payload["enrichment_banner_active"] = banner;
  payload["empty_sources_count"] = source_walk_state::completed_empty_source_count();
  payload["empty_source_labels"] = empty_source_labels();
  payload["art_source"] = external_covers::art_source_json_from_conn(db);
  return payload;
}

Result<nlohmann::json> build_cover_stats_payload(sqlite::Database& db) {
  auto stats = catalog_stats(db);
  if (!stats) return std::move(stats).error();
  const std::int64_t embedded = count_or_zero(cover_counts::count_albums_with_artwork_source(db, ArtworkSource::Embedded));
  const std::int64_t folder = count_or_zero(cover_counts::count_albums_with_artwork_source(db, ArtworkSource::Folder));
  const std::int64_t online = count_or_zero(cover_counts::count_albums_with_online_cover_only(db));
  const std::int64_t corpus = count_or_zero(cover_counts::count_albums_with_cover(db));
  const std::int64_t terminal = count_or_zero(cover_counts::count_albums_with_cover_thumb(db));
  std::int64_t placeholder = 0;
  if (auto found = cover_counts::count_albums_with_thumb_hash(db, kPlaceholderMarker)) placeholder = *found;
  const std::int64_t with_cover = std::max(embedded + folder + online, terminal);
  const std::int64_t without_cover = std::max<std::int64_t>(0, corpus > 0 ? corpus - terminal : stats->albums - with_cover);
  const std::int64_t overridden = count_or_zero(cover_counts::count_albums_with_overridden_cover(db));
  const std::int64_t enrichment_terminal = count_or_zero(catalog_counts::count_enrichment_terminal_albums(db));
  const std::int64_t retryable = count_or_zero(local::jobs::count_retryable_pending_enrichment_jobs(db));
  const bool banner = retryable > 0 || running_enrichment(db);
  nlohmann::json payload;
  payload["success"] = true;
  payload["total"] = stats->albums;
  payload["embedded"] = embedded;
  payload["folder"] = folder;
  payload["online"] = online;
  payload["enrichment"] = online;
  payload["withCover"] = with_cover;
  payload["withoutCover"] = without_cover;
  payload["none"] = without_cover;
  payload["overridden"] = overridden;
  payload["artCorpusTotal"] = corpus;
  payload["artTerminal"] = terminal;
  payload["placeholderTerminal"] = placeholder;
  payload["enrichmentTerminalFailures"] = enrichment_terminal;
  payload["enrichmentRetryablePending"] = retryable;
  payload["enrichmentBannerActive"] = banner;
  payload["art_source"] = external_covers::art_source_json_from_conn(db);
  auto version = catalog_version(db);
  if (!version) return std::move(version).error();
  payload["version"] = *version;
  return payload;
}

void read_stats_governed(std::shared_ptr<local_core_adapter::LocalCoreHandle> core,
                         const std::shared_ptr<read_governance::ReadFlights>& flights, runtime::Runtime& runtime,
                         std::function<void(Result<nlohmann::json>)> done) {
  read_governance::governed_catalog_read_async(std::move(core), flights, runtime, "get_stats", "stats",
                                               std::chrono::seconds(20), read_governance::ReadClass::Priority,
                                               [](sqlite::Database& db) { return build_get_stats_payload(db); },
                                               std::move(done));
}

void local_library_get_stats(std::shared_ptr<local_core_adapter::LocalCoreHandle> core,
                             const std::shared_ptr<read_governance::ReadFlights>& flights, runtime::Runtime& runtime,
                            std::function<void(Result<nlohmann::json>)> done) {
  const auto started = std::chrono::steady_clock::now();
  log_entry(kStatsCommand);
  // While a scan writes to the live catalogue the counters come from the held snapshot.
  if (boot_catalog_snapshot::held_answers_apply(*core)) {
    const auto duration_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    CORVANE_LOG_DEBUG(kCommandsTarget, "exit command={} duration_ms={}", kStatsCommand, duration_ms);
    nlohmann::json held = boot_catalog_snapshot::build_get_stats_held_snapshot_payload(core->boot_snapshot);
    diagnostic_log::log("info", "library", "get_stats_held_snapshot",
                        nlohmann::json{{"scan_active", scan_session::library_scan_session_active(*core)}});
    return done(std::move(held));
  }
  auto finish = [core, started, done = std::move(done)](Result<nlohmann::json> outcome) {
    if (outcome) {
      log_ok(kStatsCommand, started);
    } else if (outcome.error().message.find("library_busy_scanning") != std::string::npos) {
      const auto [running, queued] = read_governance::catalog_read_admission_snapshot(*core);
      diagnostic_log::log("warn", "library", "library_busy_scanning",
                          nlohmann::json{{"command", "get_stats"},
                                         {"scan_active", scan_session::library_scan_session_active(*core)},
                                         {"read_pool_running", running},
                                         {"read_pool_queued", queued}});
      log_busy(kStatsCommand, started, outcome.error().message);
    } else {
      log_err(kStatsCommand, started, outcome.error().message);
    }
    done(std::move(outcome));
  };
  // The read gate and the engine's first start touch files: they run on the blocking pool.
  runtime.post_blocking(
      [core, flights, &runtime, finish = std::move(finish)]() mutable {
        if (auto gate = ensure_library_read_initialized(*core); !gate) return finish(std::move(gate).error());
        read_stats_governed(std::move(core), flights, runtime, std::move(finish));
      },
      "local_library_get_stats");
}

Result<nlohmann::json> local_library_get_cover_stats(local_core_adapter::LocalCoreHandle& core) {
  constexpr std::string_view kCoverCommand = "local_library_get_cover_stats";
  const auto started = std::chrono::steady_clock::now();
  log_entry(kCoverCommand);
  if (boot_catalog_snapshot::held_answers_apply(core)) {
    log_ok(kCoverCommand, started);
    return boot_catalog_snapshot::build_get_cover_stats_held_snapshot_payload(core.boot_snapshot);
  }
  auto payload = with_catalog_read<nlohmann::json>(core, [](sqlite::Database& db) { return build_cover_stats_payload(db); });
  if (payload) {
    log_ok(kCoverCommand, started);
  } else {
    log_err(kCoverCommand, started, payload.error().message);
  }
  return payload;
}

}  // namespace corvane::local_library::commands
