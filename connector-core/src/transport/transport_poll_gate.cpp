#include "transport/transport_poll_gate.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "model/transport_kind.hpp"
#include "renderers/capabilities/renderer_playback_hints.hpp"

namespace corvane::transport_poll_gate {
namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point (*clock_now)() = &Clock::now;

}  // namespace

void set_clock_for_tests(Clock::time_point (*now)()) { clock_now = now; }

std::string key_of(std::string_view command, std::string_view renderer_id) {
  std::string key(command);
  key += ':';
  key += renderer_id;
  return key;
}

bool PollGate::backed_off(std::string_view command, std::string_view renderer_id) {
  const std::string key = key_of(command, renderer_id);
  std::lock_guard lock(backoff_mutex_);
  const auto found = backoffs_.find(key);
  return found != backoffs_.end() && clock_now() < found->second.until;
}

void PollGate::mark_backoff(std::string_view command, std::string_view renderer_id) {
  std::lock_guard lock(backoff_mutex_);
  auto& entry = backoffs_[key_of(command, renderer_id)];
  entry.failures = std::min<std::uint32_t>(entry.failures + 1, 16);
  auto wait = kFirstBackoff;
  for (std::uint32_t n = 1; n < entry.failures && wait < kMaxBackoff; ++n) wait *= 2;
  entry.until = clock_now() + std::min(wait, kMaxBackoff);
}

void PollGate::clear_backoff(std::string_view command, std::string_view renderer_id) {
  std::lock_guard lock(backoff_mutex_);
  if (const auto found = backoffs_.find(key_of(command, renderer_id)); found != backoffs_.end()) {
    backoffs_.erase(found);
  }
}

void PollGate::clear_renderer(std::string_view renderer_id) {
  for (const std::string_view command : {"get_volume", "get_transport_info"}) clear_backoff(command, renderer_id);
}

void PollGate::emit_poll_failed_once(std::string_view command, std::string_view renderer_id,
                                     std::string_view error) {
  {
    std::lock_guard lock(beaconed_mutex_);
    if (!beaconed_.insert(key_of(command, renderer_id)).second) return;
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
  if (corvane::renderer::is_kind(transport_type, corvane::renderer::TransportKind::local_native)) return true;
  return ascii::lower(renderer_id).starts_with("local-native:");
}

bool has_volume_road(const VolumePollFacts& renderer) {
  if (is_local_native_renderer(renderer.id, renderer.transport_type)) return false;
  if (renderer_capabilities::renderer_playback_hints::renderer_skips_volume_poll(renderer.profile)) return false;
  if (renderer.raat_port) return true;
  if (!renderer.volume_url.empty()) return true;
  if (renderer.profile.has(device_profile::DeviceFlag::is_kef_w2_platform) && !renderer.kef_native_fallback_active) {
    return true;
  }
  return corvane::renderer::is_kind(ascii::lower(renderer.transport_type), corvane::renderer::TransportKind::bluesound);
}

bool PollGate::should_skip_volume(const VolumePollFacts& renderer) {
  return backed_off("get_volume", renderer.id) || !has_volume_road(renderer);
}

}  // namespace corvane::transport_poll_gate
