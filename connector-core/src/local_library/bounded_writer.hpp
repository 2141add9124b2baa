#pragma once
// The process's catalogue writers take turns here: each enters one queue under a label, holds
// the single writer slot for its database work and leaves. Per-class counters tell background
// work how busy the writer is; while a catalogue reset has priority every writer but the
// user's edits is turned away at the door.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local_library::bounded_writer {

inline constexpr std::string_view kMutationLabel = "catalog_mutation";
inline constexpr std::string_view kParkedForReset = "parked for catalog reset";

extern std::atomic<std::int64_t> MUTATION_QUEUE_WAITERS;
extern std::atomic<std::int64_t> MUTATION_QUEUE_ACTIVE;
extern std::atomic<std::int64_t> FOREIGN_QUEUE_WAITERS;
extern std::atomic<std::int64_t> FOREIGN_QUEUE_ACTIVE;

// The sum of the four counters.
std::int64_t writer_queue_depth();
// Whether a catalogue reset holds the priority (the engine's own flag, which the reset sets).
bool reset_priority_latched();

// The token of the current writer; dropping it leaves the queue.
class WriteQueueGuard {
 public:
  // Blocks until the caller is the writer; refused with "parked for catalog reset" while a
  // reset has priority (user edits excepted).
  static Result<WriteQueueGuard> acquire_inner(std::string_view label);
  WriteQueueGuard(WriteQueueGuard&& other) noexcept;
  WriteQueueGuard& operator=(WriteQueueGuard&&) = delete;
  WriteQueueGuard(const WriteQueueGuard&) = delete;
  WriteQueueGuard& operator=(const WriteQueueGuard&) = delete;
  ~WriteQueueGuard();

 private:
  WriteQueueGuard(std::string label, std::unique_lock<std::mutex> lock);
  std::string label_;
  std::chrono::steady_clock::time_point acquired_at_;
  std::unique_lock<std::mutex> lock_;
};

// A writable catalogue connection behind the library write gate.
Result<sqlite::Database> open_db();

// Runs `work` on a writable catalogue connection inside the queue.
Status run_catalog_write_step(std::string_view label, const std::function<Status(sqlite::Database&)>& work);

template <typename T>
Result<T> run_catalog_write(std::string_view label, const std::function<Result<T>(sqlite::Database&)>& work) {
  std::optional<T> value;
  Status ran = run_catalog_write_step(label, [&](sqlite::Database& db) -> Status {
    auto got = work(db);
    if (!got) return std::move(got).error();
    value.emplace(std::move(*got));
    return {};
  });
  if (!ran) return std::move(ran).error();
  return std::move(*value);
}

}  // namespace corvane::local_library::bounded_writer
