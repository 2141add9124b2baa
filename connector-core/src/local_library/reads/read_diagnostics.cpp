// Read-side diagnostics: time-out bursts, reads during scans, read pressure, a side-channel
// album count and the album-wall duration histogram.

#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "corvane-local/catalog/catalog_counts.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/reads/read_governance.hpp"
#include "local_library/scan_orchestration/scan_session.hpp"
#include "local_library/writes/bounded_writer.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::local_library::read_governance {
void log_read_timeout(ReadFlights& flights, std::string_view label, std::uint64_t seconds) {
  std::lock_guard lock(flights.timeout_log_mutex);
  ReadTimeoutLog& state = flights.timeout_log;
  ++state.count;
  const auto now = std::chrono::steady_clock::now();
  if (!state.first_line_written) {
    state.first_line_written = true;
    CORVANE_LOG_WARN(kTarget, "[library] {} timed out after {}s — cancelling orphaned work (first of burst)", label,
                     seconds);
    state.last_line = now;
  } else if (now - state.last_line >= std::chrono::seconds(30)) {
    CORVANE_LOG_WARN(kTarget, "[library] {} timeout burst summary: {} timeouts since last summary", label, state.count);
    state.count = 0;
    state.last_line = now;
  }
}

void maybe_log_read_during_scan(local_core_adapter::LocalCoreHandle& core, std::string_view label,
                                std::uint64_t duration_ms) {
  if (!scan_session::library_scan_session_active(core)) return;
  const std::uint64_t before = core.read_during_scan_samples.fetch_add(1);
  if (before % 10 == 0) {
    CORVANE_LOG_INFO(kTarget, "[library] read_during_scan query={} duration_ms={} scan_active=true", label, duration_ms);
  }
}

void log_catalog_read_pressure_gauge(local_core_adapter::LocalCoreHandle& core, std::string_view context) {
  const auto [running, queued] = catalog_read_admission_snapshot(core);
  const std::uint64_t cancelled = cancelled_reads(core);
  const std::int64_t writer_queue_depth = bounded_writer::writer_queue_depth(core.write_queue);
  CORVANE_LOG_DEBUG(kTarget,
                    "[library] catalog_read_pressure context={} running={} queued={} abandoned_cancelled={} "
                    "writer_queue_depth={}",
                    context, running, queued, cancelled, writer_queue_depth);
  diagnostic_log::log("debug", "library", "catalog_read_pressure",
                      nlohmann::json{{"abandoned_cancelled", cancelled},
                                     {"context", context},
                                     {"max_concurrent", kMaxRunningReads},
                                     {"max_queued", kMaxQueuedReadsDuringScan},
                                     {"queued", queued},
                                     {"running", running},
                                     {"writer_queue_depth", writer_queue_depth}});
}

std::optional<std::int64_t> cheap_album_count_for_diagnostics() {
  const auto path = local_core_adapter::local_core_db_path();
  std::error_code missing;
  if (!std::filesystem::exists(path, missing) || missing) return 0;
  auto answer = std::make_shared<std::promise<std::optional<std::int64_t>>>();
  auto future = answer->get_future();
  // Not joined: a count that outlives the 2 s wait answers into a promise nobody reads.
  std::thread([answer, path] {
    std::optional<std::int64_t> count;
    auto db = sqlite::Database::open(path.string(), sqlite::open_flags::kReadOnly | sqlite::open_flags::kUri);
    if (db) {
      (void)db->set_busy_timeout(std::chrono::milliseconds(5000));
      auto counted = local::catalog_counts::count_albums(*db);
      if (counted) count = *counted;
    }
    answer->set_value(count);
  }).detach();
  if (future.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return std::nullopt;
  return future.get();
}

std::string_view get_albums_duration_bucket(std::uint64_t duration_ms) {
  if (duration_ms <= 100) return "0-100ms";
  if (duration_ms <= 250) return "101-250ms";
  if (duration_ms <= 500) return "251-500ms";
  if (duration_ms <= 1000) return "501-1000ms";
  if (duration_ms <= 2000) return "1-2s";
  if (duration_ms <= 5000) return "2-5s";
  return "5s+";
}

void log_get_albums_duration_histogram(local_core_adapter::LocalCoreHandle& core, std::uint64_t duration_ms,
                                       std::uint64_t returned, std::int64_t total) {
  const std::string_view bucket = get_albums_duration_bucket(duration_ms);
  CORVANE_LOG_DEBUG(kTarget, "[library] get_albums_histogram bucket={} duration_ms={} returned={} total={}", bucket,
                    duration_ms, returned, total);
  nlohmann::ordered_json data;
  data["bucket"] = bucket;
  data["duration_ms"] = duration_ms;
  data["returned"] = returned;
  data["total"] = total;
  diagnostic_log::log("debug", "library", "get_albums_histogram", nlohmann::json(data));
  if (duration_ms >= 1000) {
    CORVANE_LOG_INFO(kTarget, "[library] get_albums_histogram bucket={} duration_ms={} returned={} total={}", bucket,
                     duration_ms, returned, total);
    log_catalog_read_pressure_gauge(core, "get_albums_slow");
  }
}

}  // namespace corvane::local_library::read_governance
