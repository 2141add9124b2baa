#include "local_library/bounded_writer.hpp"

#include <thread>

#include "corvane-local/io.hpp"
#include "local_library/library_sqlite.hpp"
#include "local_library/library_write_init.hpp"
#include "logging/logging.hpp"

namespace corvane::local_library::bounded_writer {
namespace {

constexpr std::string_view kTarget = "local_library::bounded_writer";
constexpr auto kPauseBeforeRelease = std::chrono::milliseconds(2);
constexpr auto kSlowHold = std::chrono::milliseconds(2000);

std::mutex& write_queue() {
  static std::mutex queue;
  return queue;
}

bool is_mutation(std::string_view label) { return label == kMutationLabel; }
std::atomic<std::int64_t>& waiters_of(std::string_view label) {
  return is_mutation(label) ? MUTATION_QUEUE_WAITERS : FOREIGN_QUEUE_WAITERS;
}
std::atomic<std::int64_t>& active_of(std::string_view label) {
  return is_mutation(label) ? MUTATION_QUEUE_ACTIVE : FOREIGN_QUEUE_ACTIVE;
}

}  // namespace

std::atomic<std::int64_t> MUTATION_QUEUE_WAITERS{0};
std::atomic<std::int64_t> MUTATION_QUEUE_ACTIVE{0};
std::atomic<std::int64_t> FOREIGN_QUEUE_WAITERS{0};
std::atomic<std::int64_t> FOREIGN_QUEUE_ACTIVE{0};

std::int64_t writer_queue_depth() {
  return MUTATION_QUEUE_WAITERS.load() + MUTATION_QUEUE_ACTIVE.load() + FOREIGN_QUEUE_WAITERS.load() +
         FOREIGN_QUEUE_ACTIVE.load();
}

bool reset_priority_latched() { return local::io::CATALOG_RESET_PRIORITY.load(); }

Result<WriteQueueGuard> WriteQueueGuard::acquire_inner(std::string_view label) {
  if (reset_priority_latched() && !is_mutation(label)) return Error(std::string(kParkedForReset));
  waiters_of(label).fetch_add(1);
  std::unique_lock lock(write_queue());
  waiters_of(label).fetch_sub(1);
  active_of(label).fetch_add(1);
  local::io::note_write_mutex_holder("catalog_writer:" + std::string(label));
  return WriteQueueGuard(std::string(label), std::move(lock));
}

WriteQueueGuard::WriteQueueGuard(std::string label, std::unique_lock<std::mutex> lock)
    : label_(std::move(label)), acquired_at_(std::chrono::steady_clock::now()), lock_(std::move(lock)) {}

WriteQueueGuard::WriteQueueGuard(WriteQueueGuard&& other) noexcept
    : label_(std::move(other.label_)), acquired_at_(other.acquired_at_), lock_(std::move(other.lock_)) {}

WriteQueueGuard::~WriteQueueGuard() {
  if (!lock_.owns_lock()) return;
  active_of(label_).fetch_sub(1);
  const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - acquired_at_);
  if (held > kSlowHold) {
    CORVANE_LOG_WARN(kTarget, "[library] catalog writer held_ms={} label=catalog_writer:{}", held.count(), label_);
  }
  local::io::clear_write_mutex_holder();
  lock_.unlock();
}

Result<sqlite::Database> open_db() {
  if (auto gate = commands::ensure_library_write_initialized(); !gate) return std::move(gate).error();
  return library_sqlite::open_library_connection(false);
}

Status run_catalog_write_step(std::string_view label, const std::function<Status(sqlite::Database&)>& work) {
  auto guard = WriteQueueGuard::acquire_inner(label);
  if (!guard) return std::move(guard).error();
  auto db = open_db();
  if (!db) return std::move(db).error();
  if (auto columns = commands::ensure_artist_image_columns(*db); !columns) return columns;
  Status outcome = work(*db);
  std::this_thread::sleep_for(kPauseBeforeRelease);
  db->close();
  return outcome;
}

}  // namespace corvane::local_library::bounded_writer
