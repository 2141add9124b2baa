#pragma once
// Enrichment of the catalogue from outside sources: the job rows and their life (claim,
// dispatch, completion, failure budget), the second-phase queue, and the helpers every job
// kind shares. The sources, the worker and the progress records have their own headers.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::local_library::enrichment {

struct SourceAccess;

inline constexpr std::string_view kTarget = "local_library::enrichment";
inline constexpr std::int64_t kFailureBudget = 3;
inline constexpr std::size_t kMaxReasonBytes = 240;

struct EnrichmentJob {
  std::int64_t id = 0;
  std::string job_type;
  std::string file_path;  // the entity key; empty when the row has none
};

struct ArtistEntity {
  std::int64_t id = 0;
  bool operator==(const ArtistEntity&) const = default;
};
struct AlbumEntity {
  std::int64_t id = 0;
  bool operator==(const AlbumEntity&) const = default;
};
using EnrichmentEntity = std::variant<ArtistEntity, AlbumEntity>;

std::string entity_key(const EnrichmentEntity& entity);

// "enrich:album:N" / "enrich:artist:N" with N a strict signed decimal 64-bit integer.
std::optional<EnrichmentEntity> parse_entity_ref(std::string_view text);
// 36 bytes of hex digits and exactly four hyphens, after trimming.
bool is_uuid(std::string_view text);
// UTC RFC 3339 with "+00:00" and only as many fraction digits as needed.
std::string now_iso();
// The trimmed text of the first listed key holding a non-blank string.
std::optional<std::string> json_str(const nlohmann::json& value, std::initializer_list<std::string_view> keys);
// Reasons are stored in at most 240 bytes, cut on a character boundary and ended with "…".
std::string cap_reason(std::string_view reason);

// ---- job rows (each on the catalogue of the engine handle `core`) ----

// The next pending job by kind priority, then id; nothing when none (or another claimer won).
Result<std::optional<EnrichmentJob>> claim_next_enrichment_job(local_core_adapter::LocalCoreHandle& core);
// Runs the job's handler and completes the row whatever the handler's outcome; an error only
// when the completion itself failed (the row then stays "running"), or the stopped error when
// `stop` ended one of the job's waits (nothing is written: the row stays as claimed).
Status process_enrichment_job(local_core_adapter::LocalCoreHandle& core, const EnrichmentJob& job,
                              const std::stop_token& stop);
Status complete_enrichment_job(local_core_adapter::LocalCoreHandle& core, std::int64_t job_id);
Status mark_enrichment_terminal(local_core_adapter::LocalCoreHandle& core, const EnrichmentEntity& entity,
                                std::string_view reason);
Status record_enrichment_failure(local_core_adapter::LocalCoreHandle& core, const EnrichmentEntity& entity,
                                 std::string_view reason);
Status purge_pending_enrichment_jobs_for_entity(sqlite::Database& db, const EnrichmentEntity& entity);

// ---- second phase and counts ----

Status enqueue_phase2_album_jobs(local_core_adapter::LocalCoreHandle& core, std::int64_t album_id);
Status enqueue_phase2_artist_wiki(local_core_adapter::LocalCoreHandle& core, std::int64_t artist_id);
struct QueueCounts {
  std::int64_t retryable_pending = 0;
  std::int64_t running = 0;
};
// Never fails: errors read as 0.
QueueCounts count_pending_enrichment_jobs(local_core_adapter::LocalCoreHandle& core);

// ---- handlers (one per kind); `stop` ends their waits with the stopped error ----

// How the jobs of `core` ask the outside sources now (see sources_http.hpp).
SourceAccess source_access(local_core_adapter::LocalCoreHandle& core);

using JobOutcome = Result<nlohmann::json>;
JobOutcome enrich_album_job(local_core_adapter::LocalCoreHandle& core, const EnrichmentJob& job,
                            const std::stop_token& stop);
JobOutcome enrich_artist_job(local_core_adapter::LocalCoreHandle& core, const EnrichmentJob& job,
                             const std::stop_token& stop);
JobOutcome enrich_album_art_job(local_core_adapter::LocalCoreHandle& core, const EnrichmentJob& job,
                                const std::stop_token& stop);
JobOutcome enrich_album_qobuz_job(local_core_adapter::LocalCoreHandle& core, const EnrichmentJob& job,
                                  const std::stop_token& stop);
JobOutcome enrich_artist_wiki_job(local_core_adapter::LocalCoreHandle& core, const EnrichmentJob& job,
                                  const std::stop_token& stop);

// Local art: an embedded or folder artwork row, a cover file beside the first present track,
// or a picture inside that file.
Result<bool> album_has_local_art(sqlite::Database& db, std::int64_t album_id);
Result<bool> cover_url_matches_artist_portrait(sqlite::Database& db, std::int64_t album_id, std::string_view url);

// One queued write of the artist jobs; refused at once while a reset has priority.
Status with_db_retry(local_core_adapter::LocalCoreHandle& core, std::string_view label,
                     const std::function<Status(sqlite::Database&)>& step);

}  // namespace corvane::local_library::enrichment
