#include "local_library/enrichment/progress.hpp"

#include <fmt/format.h>

#include "corvane-local/io.hpp"
#include "corvane-local/scanner/enrichment_queue.hpp"
#include "local_library/bounded_writer.hpp"
#include "local_library/enrichment/enrichment.hpp"
#include "local_library/enrichment/pacing.hpp"
#include "local_library/enrichment/sources_http.hpp"
#include "local_library/scan_session.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::local_library::enrichment {
namespace {

constexpr std::string_view kTerminalAlbums =
    "SELECT COUNT(*) FROM albums a WHERE a.enrichment_terminal_reason IS NOT NULL AND EXISTS (SELECT 1 FROM tracks t "
    "WHERE t.album_id = a.id)";
constexpr std::string_view kSamples =
    "SELECT a.id, a.title, COALESCE(ar.name, ''), a.enrichment_failure_count, COALESCE(a.enrichment_terminal_reason, "
    "'') FROM albums a LEFT JOIN artists ar ON ar.id = a.album_artist_id WHERE EXISTS (SELECT 1 FROM tracks t WHERE "
    "t.album_id = a.id) AND (a.enrichment_failure_count > 0 OR a.enrichment_terminal_reason IS NOT NULL) ORDER BY "
    "a.enrichment_failure_count DESC, a.id LIMIT 3";

nlohmann::json sample_albums(sqlite::Database& db) {
  nlohmann::json samples = nlohmann::json::array();
  auto statement = db.prepare(kSamples);
  if (!statement) return samples;
  while (true) {
    auto row = statement->step();
    if (!row || !*row) break;
    auto id = statement->read<std::int64_t>(0);
    auto title = statement->read<std::string>(1);
    auto artist = statement->read<std::string>(2);
    auto failures = statement->read<std::int64_t>(3);
    auto reason = statement->read<std::string>(4);
    if (!id || !title || !artist || !failures || !reason) continue;
    samples.push_back({{"album_id", *id},
                       {"artist", *artist},
                       {"failure_count", *failures},
                       {"terminal_reason", *reason},
                       {"title", *title}});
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

void emit_enrichment_progress(std::string_view hint) {
  const QueueCounts counts = count_pending_enrichment_jobs();
  ProgressInputs inputs;
  inputs.pending = counts.retryable_pending;
  inputs.running = counts.running;
  inputs.terminal_albums = count_enrichment_terminal_album_failures();
  inputs.mirror_streak = MIRROR_FAILURE_STREAK.load();
  inputs.scan_active = scan_session::library_scan_session_active();
  inputs.writer_queue_depth = bounded_writer::writer_queue_depth();
  if (auto holder = local::io::write_mutex_holder_snapshot()) inputs.write_mutex_held = holder->second;
  diagnostic_log::log("info", "library", "enrichment_progress", progress_object(inputs, hint));
}

std::int64_t count_enrichment_terminal_album_failures() {
  auto db = bounded_writer::open_db();
  if (!db) return 0;
  return db->query_one<std::int64_t>(kTerminalAlbums).value_or(0);
}

void log_enrichment_failure_tail_diagnosis() {
  auto db = bounded_writer::open_db();
  if (!db) return;
  const std::int64_t terminal = count_enrichment_terminal_album_failures();
  const std::int64_t pending = count_pending_enrichment_jobs().retryable_pending;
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

Result<nlohmann::json> retry_all_enrichment_failures() {
  auto db = bounded_writer::open_db();
  if (!db) return std::move(db).error();
  auto requeued = local::scanner::enrichment_queue::retry_all_terminal_enrichment_failures(*db);
  if (!requeued) return std::move(requeued).error();
  db->close();
  log_enrichment_failure_tail_diagnosis();
  return nlohmann::json{{"success", true}, {"requeued", *requeued}};
}

}  // namespace corvane::local_library::enrichment
