#include "local_library/writes/bounded_writer.hpp"

#include <unistd.h>

#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane-local/io.hpp"
#include "covers/external_covers.hpp"
#include "local_library/commands/catalog_edits.hpp"
#include "local_library/engine_handle/connector_tables.hpp"
#include "local_library/engine_handle/library_sqlite.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "logging/logging.hpp"

namespace corvane::local_library::bounded_writer {

namespace {

constexpr std::string_view kTarget = "corvane_connector_core::local_library::bounded_writer";
constexpr std::chrono::milliseconds kSlowHoldWarning{2000};
constexpr std::chrono::milliseconds kPressureHold{2000};
constexpr std::chrono::milliseconds kSettlePause{2};

bool is_mutation(std::string_view label) { return label == kMutationLabel; }
std::atomic<std::int64_t>& waiters_for(WriteQueue& queue, std::string_view label) {
  return is_mutation(label) ? queue.mutation_waiters : queue.foreign_waiters;
}
std::atomic<std::int64_t>& active_for(WriteQueue& queue, std::string_view label) {
  return is_mutation(label) ? queue.mutation_active : queue.foreign_active;
}

std::string current_thread_text() {
  std::ostringstream text;
  text << "ThreadId(" << std::this_thread::get_id() << ")";
  return text.str();
}

}  // namespace

std::int64_t foreign_queue_depth(const WriteQueue& queue) {
  return queue.foreign_waiters.load() + queue.foreign_active.load();
}
std::int64_t mutation_queue_depth(const WriteQueue& queue) {
  return queue.mutation_waiters.load() + queue.mutation_active.load();
}

WriteQueueGuard::WriteQueueGuard(WriteQueue& queue, local::scanner::ScanSession& session, std::string label,
                                 std::unique_lock<std::mutex> lock)
    : queue_(&queue),
      session_(&session),
      holder_name_(std::string(kHolderPrefix) + label),
      label_(std::move(label)),
      acquired_at_(std::chrono::steady_clock::now()),
      lock_(std::move(lock)) {}

WriteQueueGuard::WriteQueueGuard(WriteQueueGuard&& other) noexcept
    : queue_(other.queue_),
      session_(other.session_),
      holder_name_(std::move(other.holder_name_)),
      label_(std::move(other.label_)),
      acquired_at_(other.acquired_at_),
      lock_(std::move(other.lock_)) {}

Result<WriteQueueGuard> WriteQueueGuard::acquire_inner(local_core_adapter::LocalCoreHandle& core,
                                                       std::string_view label) {
  if (reset_priority_latched(core) && !is_mutation(label)) return Error(std::string(kParkedForReset));
  WriteQueue& queue = core.write_queue;
  const auto pid = static_cast<std::uint32_t>(::getpid());
  {
    std::lock_guard lock(queue.mutex);
    queue.entries.push_back({std::string(label), current_thread_text(), "waiting", pid});
  }
  waiters_for(queue, label).fetch_add(1);
  std::unique_lock held(queue.turn);
  waiters_for(queue, label).fetch_sub(1);
  active_for(queue, label).fetch_add(1);
  {
    std::lock_guard lock(queue.mutex);
    auto& entries = queue.entries;
    auto waiting = std::find_if(entries.rbegin(), entries.rend(), [&](const WriteQueueEntry& entry) {
      return entry.label == label && entry.phase == "waiting";
    });
    if (waiting != entries.rend()) {
      waiting->phase = "active";
    } else {
      entries.push_back({std::string(label), current_thread_text(), "active", pid});
    }
  }
  WriteQueueGuard guard(queue, *core.scan_session, std::string(label), std::move(held));
  local::io::note_write_mutex_holder(*guard.session_, guard.holder_name_);
  return guard;
}

WriteQueueGuard::~WriteQueueGuard() {
  if (!lock_.owns_lock()) return;
  active_for(*queue_, label_).fetch_sub(1);
  {
    std::lock_guard lock(queue_->mutex);
    auto& entries = queue_->entries;
    auto last = std::find_if(entries.rbegin(), entries.rend(),
                             [&](const WriteQueueEntry& entry) { return entry.label == label_; });
    if (last != entries.rend()) entries.erase(std::next(last).base());
  }
  const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - acquired_at_);
  if (held > kSlowHoldWarning) {
    CORVANE_LOG_WARN(kTarget, "[library] catalog writer held_ms={} label={}", held.count(), holder_name_);
  }
  local::io::clear_write_mutex_holder(*session_);
  lock_.unlock();
}

std::int64_t writer_queue_depth(const WriteQueue& queue) { return foreign_queue_depth(queue) + mutation_queue_depth(queue); }

bool reset_priority_latched(const local_core_adapter::LocalCoreHandle& core) {
  return local::io::catalog_reset_priority(*core.scan_session);
}

Result<sqlite::Database> open_db(local_core_adapter::LocalCoreHandle& core) {
  if (auto gate = commands::ensure_library_write_initialized(core); !gate) return std::move(gate).error();
  return library_sqlite::open_library_connection(false);
}

Status run_catalog_write_status(local_core_adapter::LocalCoreHandle& core, std::string_view label,
                                const std::function<Status(sqlite::Database&)>& work) {
  auto guard = WriteQueueGuard::acquire_inner(core, label);
  if (!guard) return std::move(guard).error();
  auto db = open_db(core);
  if (!db) return std::move(db).error();
  if (auto columns = connector_tables::ensure_artist_image_columns(*db); !columns) return columns;
  Status outcome = work(*db);
  std::this_thread::sleep_for(kSettlePause);
  return outcome;
}

bool catalog_write_pressure_high(local_core_adapter::LocalCoreHandle& core) {
  if (writer_queue_depth(core.write_queue) != 0) return true;
  auto holder = local::io::write_mutex_holder_snapshot(*core.scan_session);
  if (!holder) return false;
  return holder->second > kPressureHold;
}

nlohmann::json catalog_writer_queue_diagnostic_snapshot(local_core_adapter::LocalCoreHandle& core) {
  const WriteQueue& queue = core.write_queue;
  nlohmann::json snapshot = {{"foreign_waiters", queue.foreign_waiters.load()},
                             {"foreign_active", queue.foreign_active.load()},
                             {"mutation_waiters", queue.mutation_waiters.load()},
                             {"mutation_active", queue.mutation_active.load()},
                             {"entries", nlohmann::json::array()}};
  std::lock_guard lock(core.write_queue.mutex);
  for (const WriteQueueEntry& entry : core.write_queue.entries) {
    snapshot["entries"].push_back({{"label", entry.label},
                                   {"phase", entry.phase},
                                   {"thread_id", entry.thread_id},
                                   {"pid", entry.pid},
                                   {"class", is_mutation(entry.label) ? "catalog_mutation" : "foreign"}});
  }
  return snapshot;
}

Result<OrphanCleanupResult> run_orphan_catalog_cleanup(local_core_adapter::LocalCoreHandle& core) {
  return run_catalog_write<OrphanCleanupResult>(
      core, kOrphanCleanupLabel, [](sqlite::Database& db) -> Result<OrphanCleanupResult> {
        OrphanCleanupResult result;
        auto albums = commands::prune_orphan_albums(db);
        if (!albums) return std::move(albums).error();
        result.albums_removed = *albums;
        auto artists = commands::prune_orphan_artists(db);
        if (!artists) return std::move(artists).error();
        result.artists_removed = *artists;
        auto artwork = external_covers::prune_orphan_artwork_all(db);
        if (!artwork) return std::move(artwork).error();
        result.artwork_removed = *artwork;
        if (result.albums_removed > 0 || result.artists_removed > 0) {
          CORVANE_LOG_INFO(kTarget, "[library] orphan cleanup removed albums={} artists={}", result.albums_removed,
                           result.artists_removed);
        }
        return result;
      });
}

}  // namespace corvane::local_library::bounded_writer
