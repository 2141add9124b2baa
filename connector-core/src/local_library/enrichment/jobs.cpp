#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "corvane-local/catalog/enrichment_rows.hpp"
#include "corvane-local/clock_text.hpp"
#include "corvane-local/jobs/enrichment_job_rows.hpp"
#include "lib/icu/unicode_text.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/enrichment/enrichment.hpp"
#include "local_library/enrichment/pacing.hpp"
#include "local_library/enrichment/progress.hpp"
#include "local_library/writes/bounded_writer.hpp"
#include "logging/logging.hpp"

namespace corvane::local_library::enrichment {
namespace {

bool is_album(const EnrichmentEntity& entity) { return std::holds_alternative<AlbumEntity>(entity); }
std::int64_t row_id(const EnrichmentEntity& entity) {
  return is_album(entity) ? std::get<AlbumEntity>(entity).id : std::get<ArtistEntity>(entity).id;
}
std::string_view table_of(const EnrichmentEntity& entity) { return is_album(entity) ? "albums" : "artists"; }
local::enrichment_rows::EnrichedTable enriched_table(const EnrichmentEntity& entity) {
  return is_album(entity) ? local::enrichment_rows::EnrichedTable::albums : local::enrichment_rows::EnrichedTable::artists;
}

std::optional<std::int64_t> parse_strict_i64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number so that the lowest value fits.
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

Status stop_if_parked(const local_core_adapter::LocalCoreHandle& core) {
  if (bounded_writer::reset_priority_latched(core)) return Error(std::string(bounded_writer::kParkedForReset));
  return {};
}

}  // namespace

std::string entity_key(const EnrichmentEntity& entity) {
  return (is_album(entity) ? "enrich:album:" : "enrich:artist:") + std::to_string(row_id(entity));
}

std::optional<EnrichmentEntity> parse_entity_ref(std::string_view text) {
  if (!text.starts_with("enrich:")) return std::nullopt;
  text.remove_prefix(7);
  if (text.starts_with("artist:")) {
    if (auto id = parse_strict_i64(text.substr(7))) return EnrichmentEntity{ArtistEntity{*id}};
  } else if (text.starts_with("album:")) {
    if (auto id = parse_strict_i64(text.substr(6))) return EnrichmentEntity{AlbumEntity{*id}};
  }
  return std::nullopt;
}

bool is_uuid(std::string_view text) {
  text = icu::trim_white_space(text);
  if (text.size() != 36) return false;
  int hyphens = 0;
  for (const char c : text) {
    if (c == '-') {
      ++hyphens;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return hyphens == 4;
}

std::string now_iso() { return local::catalogue_now_text(); }

std::optional<std::string> json_str(const nlohmann::json& value, std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) return std::nullopt;
  for (const std::string_view key : keys) {
    auto found = value.find(std::string(key));
    if (found == value.end() || !found->is_string()) continue;
    const std::string_view trimmed = icu::trim_white_space(found->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

std::string cap_reason(std::string_view reason) {
  if (reason.size() <= kMaxReasonBytes) return std::string(reason);
  std::size_t cut = 237;
  // Back off continuation bytes so the cut ends on a character boundary.
  while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
  return std::string(reason.substr(0, cut)) + "\u2026";
}

Result<std::optional<EnrichmentJob>> claim_next_enrichment_job(local_core_adapter::LocalCoreHandle& core) {
  return bounded_writer::run_catalog_write<std::optional<EnrichmentJob>>(
      core, "claim_enrichment_job", [](sqlite::Database& db) -> Result<std::optional<EnrichmentJob>> {
        auto pending = local::jobs::next_pending_enrichment_job(db);
        if (!pending) return Error("enrichment claim query: " + pending.error().message);
        if (!*pending) return std::optional<EnrichmentJob>();
        EnrichmentJob job;
        job.id = (*pending)->id;
        job.job_type = std::move((*pending)->job_type);
        job.file_path = (*pending)->file_path.value_or("");
        auto claimed = local::jobs::mark_enrichment_job_running(db, job.id, now_iso());
        if (!claimed) return Error("enrichment claim update: " + claimed.error().message);
        if (*claimed == 0) return std::optional<EnrichmentJob>();
        return std::optional<EnrichmentJob>(std::move(job));
      });
}

Status complete_enrichment_job(local_core_adapter::LocalCoreHandle& core, std::int64_t job_id) {
  return bounded_writer::run_catalog_write_status(core, "complete_enrichment_job", [&](sqlite::Database& db) -> Status {
    auto done = local::jobs::mark_enrichment_job_complete(db, job_id, now_iso());
    if (!done) return Error("complete enrichment job: " + done.error().message);
    return {};
  });
}

Status purge_pending_enrichment_jobs_for_entity(sqlite::Database& db, const EnrichmentEntity& entity) {
  const std::string key = entity_key(entity);
  auto purged = local::jobs::delete_pending_enrichment_jobs_for_entity(db, key);
  if (!purged) return Error("purge pending enrichment jobs for " + key + ": " + purged.error().message);
  return {};
}

Status mark_enrichment_terminal(local_core_adapter::LocalCoreHandle& core, const EnrichmentEntity& entity,
                                std::string_view reason_text) {
  const std::string reason = cap_reason(reason_text);
  if (auto parked = stop_if_parked(core); !parked) return parked;
  return bounded_writer::run_catalog_write_status(core, "mark_enrichment_terminal", [&](sqlite::Database& db) -> Status {
    auto marked =
        local::enrichment_rows::mark_enrichment_terminal(db, enriched_table(entity), row_id(entity), reason, now_iso());
    if (!marked) {
      return Error(fmt::format("{} enrichment terminal: {}", is_album(entity) ? "album" : "artist", marked.error().message));
    }
    return purge_pending_enrichment_jobs_for_entity(db, entity);
  });
}

Status record_enrichment_failure(local_core_adapter::LocalCoreHandle& core, const EnrichmentEntity& entity,
                                 std::string_view reason_text) {
  const std::string reason = cap_reason(reason_text);
  if (auto parked = stop_if_parked(core); !parked) return parked;
  return bounded_writer::run_catalog_write_status(core, "record_enrichment_failure", [&](sqlite::Database& db) -> Status {
    const std::string table(table_of(entity));
    const std::int64_t id = row_id(entity);
    auto raised = local::enrichment_rows::increment_enrichment_failure_count(db, enriched_table(entity), id, now_iso());
    if (!raised) return Error("increment enrichment failure count: " + raised.error().message);
    auto count = local::enrichment_rows::read_enrichment_failure_count(db, enriched_table(entity), id);
    if (!count) return Error("read enrichment failure count: " + count.error().message);
    if (*count < kFailureBudget) return {};
    auto marked = local::enrichment_rows::mark_enrichment_terminal(db, enriched_table(entity), id, reason, now_iso());
    if (!marked) return Error("mark enrichment terminal after budget: " + marked.error().message);
    if (auto purged = purge_pending_enrichment_jobs_for_entity(db, entity); !purged) return purged;
    CORVANE_LOG_WARN(kTarget, "[enrichment] terminal failure budget exhausted for {} id={} reason={}", table, id, reason);
    return {};
  });
}

SourceAccess source_access(local_core_adapter::LocalCoreHandle& core) { return core.enrichment_sources.get(); }

Status process_enrichment_job(local_core_adapter::LocalCoreHandle& core, const EnrichmentJob& job,
                              const std::stop_token& stop) {
  if (bounded_writer::reset_priority_latched(core)) return {};
  const auto started = std::chrono::steady_clock::now();
  JobOutcome outcome = Error("unknown enrichment job type: " + job.job_type);
  if (job.job_type == "enrich_album") {
    outcome = enrich_album_job(core, job, stop);
  } else if (job.job_type == "enrich_artist") {
    outcome = enrich_artist_job(core, job, stop);
  } else if (job.job_type == "enrich_album_art") {
    outcome = enrich_album_art_job(core, job, stop);
  } else if (job.job_type == "enrich_album_qobuz") {
    outcome = enrich_album_qobuz_job(core, job, stop);
  } else if (job.job_type == "enrich_artist_wiki") {
    outcome = enrich_artist_wiki_job(core, job, stop);
  }
  nlohmann::json details;
  if (outcome) {
    details = std::move(*outcome);
  } else if (is_stopped(outcome.error())) {
    // The job did not get its answer: neither an attempt nor a verdict. The row stays as claimed;
    // a later start-up gives it back to the queue once its claim is stale.
    return std::move(outcome).error();
  } else {
    const std::string error = outcome.error().message;
    CORVANE_LOG_WARN(kTarget, "[enrichment] {} {} failed: {}", job.job_type, job.file_path, error);
    if (auto entity = parse_entity_ref(job.file_path)) {
      if (auto recorded = record_enrichment_failure(core, *entity, error); !recorded) {
        CORVANE_LOG_ERROR(kTarget, "[enrichment] failed to record enrichment failure for {}: {}", job.file_path,
                          recorded.error().message);
      }
    }
    details = {{"entity_key", job.file_path}, {"error", error}, {"job_type", job.job_type}};
  }
  if (auto parked = stop_if_parked(core); !parked) return parked;
  if (auto completed = complete_enrichment_job(core, job.id); !completed) return completed;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log_enrichment_event(details, static_cast<std::uint64_t>(elapsed.count()));
  return {};
}

}  // namespace corvane::local_library::enrichment
