#pragma once
// What enrichment tells support tooling (diagnostic records: one per job, the queue's state
// after each job, the failure tail) and the retry of every terminal failure.

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::local_library::enrichment {

void log_enrichment_event(const nlohmann::json& details, std::uint64_t elapsed_ms);
// Each reads the catalogue of the engine handle `core`.
void emit_enrichment_progress(local_core_adapter::LocalCoreHandle& core, std::string_view hint);
std::int64_t count_enrichment_terminal_album_failures(local_core_adapter::LocalCoreHandle& core);
void log_enrichment_failure_tail_diagnosis(local_core_adapter::LocalCoreHandle& core);

struct ProgressInputs {
  std::int64_t pending = 0;
  std::int64_t running = 0;
  std::int64_t terminal_albums = 0;
  std::uint32_t mirror_streak = 0;
  bool scan_active = false;
  std::int64_t writer_queue_depth = 0;
  // (holder label, held) of the engine's write mutex
  std::optional<std::chrono::nanoseconds> write_mutex_held;
};
nlohmann::json progress_object(const ProgressInputs& inputs, std::string_view hint);

// The body of "local_library_retry_all_enrichment_failures": {"success": true, "requeued": n}.
Result<nlohmann::json> retry_all_enrichment_failures(local_core_adapter::LocalCoreHandle& core);

}  // namespace corvane::local_library::enrichment
