#pragma once
// The application's catalogue writers take turns: each enters one process-wide queue under a
// label, holds the single writer slot for its database work and leaves. Per-class counters and
// the list of who waits and who writes feed the reset drain and the thumbnail backfill. While a
// catalogue reset has priority every writer but the user's edits is turned away at the door.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::scanner {
struct ScanSession;
}
namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::local_library::bounded_writer {

inline constexpr std::string_view kMutationLabel = "catalog_mutation";
inline constexpr std::string_view kParkedForReset = "parked for catalog reset";
inline constexpr std::string_view kHolderPrefix = "catalog_writer:";
inline constexpr std::string_view kOrphanCleanupLabel = "orphan_catalog_cleanup";

// One writer in the queue, as the diagnostics show it.
struct WriteQueueEntry {
  std::string label;
  std::string thread_id;
  std::string_view phase;
  std::uint32_t pid = 0;
};

// The catalogue's one writer turn and the writers waiting for it or holding it; the engine
// handle holds it.
struct WriteQueue {
  std::mutex turn;  // held by the current writer
  std::mutex mutex;  // guards entries
  std::vector<WriteQueueEntry> entries;
  // The writers waiting for the turn and holding it, the user's edits ("catalog_mutation")
  // apart from the others; read without the lock.
  std::atomic<std::int64_t> mutation_waiters{0};
  std::atomic<std::int64_t> mutation_active{0};
  std::atomic<std::int64_t> foreign_waiters{0};
  std::atomic<std::int64_t> foreign_active{0};
};

// Foreign writers waiting plus active; the same of the mutation class.
std::int64_t foreign_queue_depth(const WriteQueue& queue);
std::int64_t mutation_queue_depth(const WriteQueue& queue);
// Both together.
std::int64_t writer_queue_depth(const WriteQueue& queue);
// Whether a catalogue reset holds the priority on the handle's catalogue (the engine's own flag,
// in the handle's scan session, which the reset sets).
bool reset_priority_latched(const local_core_adapter::LocalCoreHandle& core);

// A writable catalogue connection behind the write gate of `core`.
Result<sqlite::Database> open_db(local_core_adapter::LocalCoreHandle& core);

// The token of the current writer of an engine handle's queue; releasing it leaves the queue.
class WriteQueueGuard {
 public:
  // Blocks until the caller is the writer; "parked for catalog reset" while a reset has
  // priority and the label is not the user's edit.
  static Result<WriteQueueGuard> acquire_inner(local_core_adapter::LocalCoreHandle& core, std::string_view label);

  WriteQueueGuard(WriteQueueGuard&& other) noexcept;
  WriteQueueGuard& operator=(WriteQueueGuard&&) = delete;
  ~WriteQueueGuard();

  const std::string& holder_name() const { return holder_name_; }
  const std::string& label() const { return label_; }

 private:
  WriteQueueGuard(WriteQueue& queue, local::scanner::ScanSession& session, std::string label,
                  std::unique_lock<std::mutex> lock);
  WriteQueue* queue_;
  // Where the writer's name is shown while it holds the slot (its engine handle's scans record).
  local::scanner::ScanSession* session_;
  std::string holder_name_;
  std::string label_;
  std::chrono::steady_clock::time_point acquired_at_;
  std::unique_lock<std::mutex> lock_;
};

// Inside the queue: the write gate, a writable catalogue connection with the artist image
// columns, the work, a 2 ms pause still holding the slot, then out.
Status run_catalog_write_status(local_core_adapter::LocalCoreHandle& core, std::string_view label,
                                const std::function<Status(sqlite::Database&)>& work);

template <class T>
Result<T> run_catalog_write(local_core_adapter::LocalCoreHandle& core, std::string_view label,
                            const std::function<Result<T>(sqlite::Database&)>& work) {
  std::optional<Result<T>> outcome;
  Status ran = run_catalog_write_status(core, label, [&](sqlite::Database& db) -> Status {
    outcome.emplace(work(db));
    if (!*outcome) return outcome->error();
    return {};
  });
  if (!ran) return std::move(ran).error();
  return std::move(*outcome);
}

// Whether writers are busy enough that optional work should yield: a writer queued, or the
// engine writer of `core` held past the pressure limit.
bool catalog_write_pressure_high(local_core_adapter::LocalCoreHandle& core);

// {"entries": [...], "foreign_active", "foreign_waiters", "mutation_active", "mutation_waiters"}.
nlohmann::json catalog_writer_queue_diagnostic_snapshot(local_core_adapter::LocalCoreHandle& core);

// The post-scan orphan clean-up as one queued write.
struct OrphanCleanupResult {
  std::int64_t albums_removed = 0;
  std::int64_t artists_removed = 0;
  std::int64_t artwork_removed = 0;
};
Result<OrphanCleanupResult> run_orphan_catalog_cleanup(local_core_adapter::LocalCoreHandle& core);

}  // namespace corvane::local_library::bounded_writer
