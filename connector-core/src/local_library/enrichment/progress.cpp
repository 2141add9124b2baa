#include "local_library/enrichment/progress.hpp"

#include <fmt/format.h>

#include "corvane-local/catalog/enrichment_rows.hpp"
#include "corvane-local/io.hpp"
#include "corvane-local/scanner/enrichment_queue.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/enrichment/enrichment.hpp"
#include "local_library/enrichment/pacing.hpp"
#include "local_library/enrichment/sources_http.hpp"
#include "local_library/scan_orchestration/scan_session.hpp"
#include "local_library/writes/bounded_writer.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::local_library::enrichment {
namespace {

nlohmann::json sample_albums(sqlite::Database& db) {
  nlohmann::json samples = nlohmann::json::array();
  auto rows = local::enrichment_rows::sample_failing_albums(db);
  if (!rows) return samples;
  for (const auto& row : *rows) {
    samples.push_back({{"album_id", row.album_id},
                       {"artist", row.artist},
                       {"failure_count", row.failure_count},
                       {"terminal_reason", row.terminal_reason},
                       {"title", row.title}});
  }
  return samples;
}

}  // namespace

void log_enrichment_event(const nlohmann::json& details, std::uint64_t elapsed_ms) {
  nlohmann::json record = details;
  if (record.is_object()) record["elapsed_ms"] = elapsed_ms;
  diagnostic_log::log("info", "library", "enrichment", record);
  CORVANE_LOG_INFO(kTarget, "[enrichment] {}", details.dump());
}

nlohmann::json progress_object(const ProgressInputs& inputs, std::string_view hint) {
  bool write_pressure = inputs.writer_queue_depth != 0;
  if (!write_pressure && inputs.write_mutex_held) write_pressure = *inputs.write_mutex_held > std::chrono::seconds(2);
  return {{"pending_jobs", inputs.pending},
          {"running_jobs", inputs.running},
          {"retryable_pending_jobs", inputs.pending},
          {"terminal_album_failures", inputs.terminal_albums},
          {"banner_active", inputs.pending > 0 || inputs.running > 0},
          {"mirror_backoff_active", inputs.mirror_streak != 0},
          {"mirror_failure_streak", inputs.mirror_streak},
          {"mirror_backoff_ms", mirror_backoff(inputs.mirror_streak).count()},
          {"hint", hint},
          {"scan_active", inputs.scan_active},
          {"write_pressure", write_pressure}};
}

void emit_enrichment_progress(local_core_adapter::LocalCoreHandle& core, std::string_view hint) {
  const QueueCounts counts = count_pending_enrichment_jobs(core);
  ProgressInputs inputs;
  inputs.pending = counts.retryable_pending;
  inputs.running = counts.running;
  inputs.terminal_albums = count_enrichment_terminal_album_failures(core);
  inputs.mirror_streak = mirror_failure_streak();
  inputs.scan_active = scan_session::library_scan_session_active(core);
  inputs.writer_queue_depth = bounded_writer::writer_queue_depth(core.write_queue);
  if (auto holder = local::io::write_mutex_holder_snapshot(*core.scan_session)) {
    inputs.write_mutex_held = holder->second;
  }
  diagnostic_log::log("info", "library", "enrichment_progress", progress_object(inputs, hint));
}

std::int64_t count_enrichment_terminal_album_failures(local_core_adapter::LocalCoreHandle& core) {
  auto db = bounded_writer::open_db(core);
  if (!db) return 0;
  return local::enrichment_rows::count_terminal_album_failures(*db).value_or(0);
}

void log_enrichment_failure_tail_diagnosis(local_core_adapter::LocalCoreHandle& core) {
  auto db = bounded_writer::open_db(core);
  if (!db) return;
  const std::int64_t terminal = count_enrichment_terminal_album_failures(core);
  const std::int64_t pending = count_pending_enrichment_jobs(core).retryable_pending;
  if (terminal == 0 && pending == 0) return;
  const nlohmann::json samples = sample_albums(*db);
  const std::string endpoint = source_endpoints().mirror_search_base;
  CORVANE_LOG_INFO(kTarget, "[enrichment] failure tail — terminal_albums={} retryable_pending={} mirror_endpoint={} samples={}",
                   terminal, pending, endpoint, samples.dump());
  diagnostic_log::log("info", "library", "enrichment_failure_tail",
                      {{"max_failures_before_terminal", kFailureBudget},
                       {"mirror_endpoint", endpoint},
                       {"retryable_pending_jobs", pending},
                       {"sample_albums", samples},
                       {"terminal_album_failures", terminal}});
}

Result<nlohmann::json> retry_all_enrichment_failures(local_core_adapter::LocalCoreHandle& core) {
  auto db = bounded_writer::open_db(core);
  if (!db) return std::move(db).error();
  auto requeued = local::scanner::enrichment_queue::retry_all_terminal_enrichment_failures(*db);
  if (!requeued) return std::move(requeued).error();
  db->close();
  log_enrichment_failure_tail_diagnosis(core);
  return nlohmann::json{{"success", true}, {"requeued", *requeued}};
}

}  // namespace corvane::local_library::enrichment
