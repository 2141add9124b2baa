#include "local_library/cover_passes/local_art_pass.hpp"

#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "corvane-local/artwork/repair.hpp"
#include "corvane-local/io.hpp"
#include "corvane-local/library.hpp"
#include "local_library/engine_handle/catalog_changed_signal.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/cover_passes/scan_art_follow_ups.hpp"
#include "local_library/writes/bounded_writer.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::local_library::local_art_pass {
namespace {

bool reset_priority_latched(const local_core_adapter::LocalCoreHandle& core) {
  return local::io::catalog_reset_priority(*core.scan_session);
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

std::uint64_t millis_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

Result<Report> run_fast_local_art_pass(local_core_adapter::LocalCoreHandle& core, const std::vector<std::int64_t>& folder_ids,
                                       std::string_view reason, const std::stop_token& stop) {
  if (reset_priority_latched(core)) return Error("parked for catalog reset");
  if (scan_art_follow_ups::library_scan_running(core)) return Error("scan in progress");
  auto engine = local_core_adapter::local_core(core);
  if (!engine) return std::move(engine).error();
  auto albums = (*engine)->albums_missing_local_artwork(folder_ids);
  if (!albums) return std::move(albums).error();
  Report report;
  if (albums->empty()) {
    auto pending = (*engine)->count_covers_pending_cloud();
    if (!pending) return std::move(pending).error();
    report.covers_pending_cloud = *pending;
    return report;
  }
  const auto started = std::chrono::steady_clock::now();
  // The post-path repair last looked at every album missing a local cover, through the same
  // sample files, found none, and neither those albums nor their files' times changed since:
  // these albums' workers would look at the same files again and find nothing.
  if (auto unchanged = local::artwork::repair::missing_artwork_search_unchanged(**engine); unchanged && *unchanged) {
    report.candidates = albums->size() > std::numeric_limits<std::uint32_t>::max()
                            ? std::numeric_limits<std::uint32_t>::max()
                            : static_cast<std::uint32_t>(albums->size());
    report.skipped_no_local_art = report.candidates;
    report.local_art_pass_duration = millis_since(started);
    auto pending = (*engine)->count_covers_pending_cloud();
    if (!pending) return std::move(pending).error();
    report.covers_pending_cloud = *pending;
    log_local_art_pass_gauges(reason, report);
    return report;
  }
  for (std::size_t at = 0; at < albums->size(); at += kBatchSize) {
    if (stop.stop_requested()) return Error("local-art pass stopped: the library is stopping");
    const std::vector<std::int64_t> batch(albums->begin() + static_cast<std::ptrdiff_t>(at),
                                          albums->begin() + static_cast<std::ptrdiff_t>(std::min(at + kBatchSize, albums->size())));
    // Each batch is one turn of the catalogue writer: it waits behind the other writers, shows in
    // the queue the reset drain and the backfill read, and is turned away while a reset has
    // priority. The turn ends with the writer's own short pause, which lets the others in.
    // The pending-cloud count runs once after the last batch, not per batch.
    const local::LocalLibrary& library = **engine;
    auto written = bounded_writer::run_catalog_write<Report>(
        core, kWriterLabel, [&](sqlite::Database&) -> Result<Report> { return library.run_local_art_workers_for_albums(batch); });
    if (!written) return std::move(written).error();
    const Report& done = *written;
    report.covers_from_local = saturating_add(report.covers_from_local, done.covers_from_local);
    report.skipped_no_local_art = saturating_add(report.skipped_no_local_art, done.skipped_no_local_art);
    report.skipped_missing_path = saturating_add(report.skipped_missing_path, done.skipped_missing_path);
    if (done.covers_from_local > 0) local_core_adapter::catalog_changed_signal::signal_catalog_changed(core, "local_art_pass");
  }
  report.candidates = albums->size() > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                                 : static_cast<std::uint32_t>(albums->size());
  report.local_art_pass_duration = millis_since(started);
  auto pending = (*engine)->count_covers_pending_cloud();
  if (!pending) return std::move(pending).error();
  report.covers_pending_cloud = *pending;
  log_local_art_pass_gauges(reason, report);
  if (report.covers_from_local > 0) local_core_adapter::catalog_changed_signal::signal_catalog_changed(core, "local_art_pass");
  return report;
}

void log_local_art_pass_gauges(std::string_view reason, const Report& report) {
  CORVANE_LOG_INFO(kTarget, "[artwork] fast local-art pass ({}) complete — duration={}ms local={} pending_cloud={} candidates={}",
                   reason, report.local_art_pass_duration, report.covers_from_local, report.covers_pending_cloud,
                   report.candidates);
  diagnostic_log::process_log().log("info", "library", "local_art_pass",
                                    nlohmann::json{{"context", reason},
                                                   {"local_art_pass_duration", report.local_art_pass_duration},
                                                   {"covers_from_local", report.covers_from_local},
                                                   {"covers_pending_cloud", report.covers_pending_cloud},
                                                   {"candidates", report.candidates},
                                                   {"skipped_no_local_art", report.skipped_no_local_art},
                                                   {"skipped_missing_path", report.skipped_missing_path}});
}

Status run_deferred_artwork_post_path_repair(local_core_adapter::LocalCoreHandle& core, bool from_scan_cleanup) {
  if (!from_scan_cleanup && scan_art_follow_ups::library_scan_running(core)) return {};
  const auto started = std::chrono::steady_clock::now();
  CORVANE_LOG_INFO(kTarget, "[artwork] post-path-repair extraction pass starting");
  auto engine = local_core_adapter::local_core(core);
  if (!engine) return std::move(engine).error();
  auto repaired = (*engine)->repair_missing_extracted_artwork();
  if (!repaired) return Error("artwork post-path repair failed: " + repaired.error().message);
  if (repaired->skipped) {
    CORVANE_LOG_INFO(kTarget,
                     "[artwork] post-path-repair extraction pass skipped (unchanged zero-extraction fingerprint) elapsed_ms={}",
                     millis_since(started));
    return {};
  }
  CORVANE_LOG_INFO(kTarget,
                   "[artwork] post-path-repair extraction pass finished candidates={} extracted={} skipped_no_local_art={} "
                   "skipped_missing_path={} duration_ms={} elapsed_ms={}",
                   repaired->candidates, repaired->extracted, repaired->skipped_no_local_art,
                   repaired->skipped_missing_path, repaired->duration_ms, millis_since(started));
  diagnostic_log::process_log().log("info", "library", "artwork post-path repair",
                                    nlohmann::json{{"candidates", repaired->candidates},
                                                   {"extracted", repaired->extracted},
                                                   {"skipped_no_local_art", repaired->skipped_no_local_art},
                                                   {"skipped_missing_path", repaired->skipped_missing_path},
                                                   {"duration_ms", repaired->duration_ms}});
  return {};
}

}  // namespace corvane::local_library::local_art_pass
