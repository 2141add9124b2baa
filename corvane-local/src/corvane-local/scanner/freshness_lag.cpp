#include "corvane-local/scanner/freshness_lag.hpp"

#include <limits>

#include "common/tracing.hpp"
#include "corvane-local/config.hpp"

namespace corvane::local::scanner::freshness_lag {

std::uint64_t lag_milliseconds(std::chrono::steady_clock::duration elapsed) {
  if (elapsed.count() <= 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return static_cast<std::uint64_t>(ms);
}

void FreshnessLagTracker::note_file_discovered(std::int64_t file_id, std::string_view path) {
  auto store = pending_.lock_checked();
  if (!store) return;
  auto& pending = **store;
  if (pending.size() >= kMaxPendingDiscoveries && !pending.contains(file_id)) {
    pending.erase(pending.begin());
  }
  pending.insert_or_assign(file_id, Discovery{std::chrono::steady_clock::now(), std::string(path)});
}

std::optional<FreshnessLagEvent> FreshnessLagTracker::note_album_visible(std::int64_t file_id) {
  std::optional<Discovery> discovery;
  {
    auto store = pending_.lock_checked();
    if (!store) return std::nullopt;
    auto found = (*store)->find(file_id);
    if (found == (*store)->end()) return std::nullopt;
    discovery = std::move(found->second);
    (*store)->erase(found);
  }
  FreshnessLagEvent event;
  event.file_id = file_id;
  event.path = std::move(discovery->path);
  event.source_type = config::is_network_library_path(event.path) ? "smb" : "local";
  event.lag_ms = lag_milliseconds(std::chrono::steady_clock::now() - discovery->at);
  tracing::emit(tracing::Level::Info, "corvane_local::freshness_lag", "library_freshness_lag",
                {{"file_id", event.file_id},
                 {"path", event.path},
                 {"source_type", event.source_type},
                 {"lag_ms", event.lag_ms}});
  {
    auto emitted = emitted_.lock_checked();
    if (emitted) {
      while ((*emitted)->size() >= kMaxEmittedEvents) (*emitted)->pop_front();
      (*emitted)->push_back(event);
    }
  }
  return event;
}

std::vector<FreshnessLagEvent> FreshnessLagTracker::drain_events() {
  auto emitted = emitted_.lock_checked();
  if (!emitted) return {};
  std::vector<FreshnessLagEvent> events((*emitted)->begin(), (*emitted)->end());
  (*emitted)->clear();
  return events;
}

}  // namespace corvane::local::scanner::freshness_lag
