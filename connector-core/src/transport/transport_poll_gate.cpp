#include "transport/transport_poll_gate.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "renderers/capabilities/renderer_playback_hints.hpp"
#include "transport/kef_w2_volume.hpp"

namespace corvane::transport_poll_gate {
namespace {

using Clock = std::chrono::steady_clock;

struct Backoff {
  Clock::time_point until;
  std::uint32_t failures = 0;
};

struct Gate {
  std::mutex backoff_mutex;
  std::map<std::string, Backoff, std::less<>> backoffs;  // guarded by backoff_mutex
  std::mutex beaconed_mutex;
  std::set<std::string, std::less<>> beaconed;  // guarded by beaconed_mutex
};

Gate& gate() {
  static Gate instance;
  return instance;
}

Clock::time_point (*clock_now)() = &Clock::now;

}  // namespace

void set_clock_for_tests(Clock::time_point (*now)()) { clock_now = now; }

std::string key_of(std::string_view command, std::string_view renderer_id) {
  std::string key(command);
  key += ':';
  key += renderer_id;
  return key;
}

bool backed_off(std::string_view command, std::string_view renderer_id) {
  auto& g = gate();
  const std::string key = key_of(command, renderer_id);
  std::lock_guard lock(g.backoff_mutex);
  const auto found = g.backoffs.find(key);
  return found != g.backoffs.end() && clock_now() < found->second.until;
}

void mark_backoff(std::string_view command, std::string_view renderer_id) {
  auto& g = gate();
  std::lock_guard lock(g.backoff_mutex);
  auto& entry = g.backoffs[key_of(command, renderer_id)];
  entry.failures = std::min<std::uint32_t>(entry.failures + 1, 16);
  auto wait = kFirstBackoff;
  for (std::uint32_t n = 1; n < entry.failures && wait < kMaxBackoff; ++n) wait *= 2;
  entry.until = clock_now() + std::min(wait, kMaxBackoff);
}

void clear_backoff(std::string_view command, std::string_view renderer_id) {
  auto& g = gate();
  std::lock_guard lock(g.backoff_mutex);
  if (const auto found = g.backoffs.find(key_of(command, renderer_id)); found != g.backoffs.end()) {
    g.backoffs.erase(found);
  }
}

void clear_renderer(std::string_view renderer_id) {
  for (const std::string_view command : {"get_volume", "get_transport_info"}) clear_backoff(command, renderer_id);
}

void emit_poll_failed_once(std::string_view command, std::string_view renderer_id, std::string_view error) {
  auto& g = gate();
  {
    std::lock_guard lock(g.beaconed_mutex);
    if (!g.beaconed.insert(key_of(command, renderer_id)).second) return;
  }
  CORVANE_LOG_WARN("corvane_connector_core::transport_poll_gate",
                   "[Transport] transport_command_failed tier=1 command={} renderer={} error={}", command, renderer_id,
                   error);
  diagnostic_log::log("warn", "transport", "transport_command_failed",
                      nlohmann::json{{"command", command},
                                     {"renderer_id", renderer_id},
                                     {"error", error},
                                     {"once_per_session", true}});
}

bool is_local_native_renderer(std::string_view renderer_id, std::string_view transport_type) {
  if (transport_type == "local-native") return true;
  return ascii::lower(renderer_id).starts_with("local-native:");
}

bool has_volume_road(const VolumePollFacts& renderer) {
  if (is_local_native_renderer(renderer.id, renderer.transport_type)) return false;
  if (renderer_capabilities::renderer_playback_hints::renderer_skips_volume_poll(renderer.id, renderer.name,
                                                                                 renderer.manufacturer)) {
    return false;
  }
  if (renderer.raat_port) return true;
  if (!renderer.volume_url.empty()) return true;
  if (kef_w2_volume::is_w2_platform(renderer.manufacturer, renderer.model, renderer.name) &&
      !renderer.kef_native_fallback_active) {
    return true;
  }
  return ascii::lower(renderer.transport_type) == "bluesound";
}

bool should_skip_volume(const VolumePollFacts& renderer) {
  return backed_off("get_volume", renderer.id) || !has_volume_road(renderer);
}

}  // namespace corvane::transport_poll_gate
