#include "proxy/stream_halt.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace corvane::proxy::proxy_stream_halt {
namespace {

// Heterogeneous lookup so the per-chunk halt test allocates nothing.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Plain mutexes: every step here is one map or set operation that cannot throw half-way
// through a change, so there is nothing a poisoned state would protect.
struct ActiveStreams {
  std::mutex mutex;
  std::unordered_map<std::string, std::unique_ptr<std::atomic<std::uint32_t>>, TextHash, std::equal_to<>> counts;
};

struct HaltedSessions {
  std::mutex mutex;
  std::unordered_set<std::string, TextHash, std::equal_to<>> ids;
};

ActiveStreams& active_streams() {
  static ActiveStreams streams;
  return streams;
}

HaltedSessions& halted_sessions() {
  static HaltedSessions halted;
  return halted;
}

}  // namespace

StreamActiveGuard begin_stream(std::string_view session_id) {
  auto& streams = active_streams();
  std::lock_guard lock(streams.mutex);
  auto found = streams.counts.find(session_id);
  if (found == streams.counts.end()) {
    found = streams.counts.emplace(std::string(session_id), std::make_unique<std::atomic<std::uint32_t>>(0)).first;
  }
  found->second->fetch_add(1);
  return StreamActiveGuard(std::string(session_id));
}

StreamActiveGuard::~StreamActiveGuard() {
  if (!active_) return;
  auto& streams = active_streams();
  std::lock_guard lock(streams.mutex);
  const auto found = streams.counts.find(session_id_);
  if (found != streams.counts.end() && found->second->load() > 0) found->second->fetch_sub(1);
}

std::uint32_t active_stream_count(std::string_view session_id) {
  auto& streams = active_streams();
  std::lock_guard lock(streams.mutex);
  const auto found = streams.counts.find(session_id);
  return found == streams.counts.end() ? 0 : found->second->load();
}

void request_session_halt(std::string_view session_id) {
  auto& halted = halted_sessions();
  std::lock_guard lock(halted.mutex);
  halted.ids.emplace(session_id);
}

bool session_halt_requested(std::string_view session_id) {
  auto& halted = halted_sessions();
  std::lock_guard lock(halted.mutex);
  return halted.ids.find(session_id) != halted.ids.end();
}

void clear_session_halt(std::string_view session_id) {
  auto& halted = halted_sessions();
  std::lock_guard lock(halted.mutex);
  if (const auto found = halted.ids.find(session_id); found != halted.ids.end()) halted.ids.erase(found);
}

}  // namespace corvane::proxy::proxy_stream_halt
