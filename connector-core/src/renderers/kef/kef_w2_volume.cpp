#include "renderers/kef/kef_w2_volume.hpp"

#include <map>
#include <mutex>
#include <string>

#include "logging/logging.hpp"
#include "renderers/kef/kef_volume_client.hpp"

namespace corvane::kef_w2_volume {
namespace {

constexpr std::string_view kKefW2VolumeTarget = "corvane_connector_core::kef_w2_volume";

}  // namespace

bool native_fallback_active(NativeFailures& failures, std::string_view renderer_id) {
  std::lock_guard lock(failures.mutex);
  const auto found = failures.counts.find(renderer_id);
  return found != failures.counts.end() && found->second >= kFallbackThreshold;
}

bool record_native_failure(NativeFailures& failures, std::string_view renderer_id) {
  std::lock_guard lock(failures.mutex);
  auto& count = failures.counts[std::string(renderer_id)];
  if (count < UINT32_MAX) ++count;
  return count >= kFallbackThreshold;
}

void record_native_success(NativeFailures& failures, std::string_view renderer_id) {
  std::lock_guard lock(failures.mutex);
  if (const auto found = failures.counts.find(renderer_id); found != failures.counts.end()) failures.counts.erase(found);
}

RouteOutcome route_set_volume(NativeFailures& failures, KefVolumeClient* kef,
                              std::string_view renderer_id, const std::string& ip,
                              const device_profile::DeviceProfile& profile, std::uint8_t volume) {
  if (!profile.has(device_profile::DeviceFlag::is_kef_w2_platform) || native_fallback_active(failures, renderer_id)) return RouteOutcome::NotHandled;
  CORVANE_LOG_INFO(kKefW2VolumeTarget, "set_volume: KEF W2 native path \u2192 {} vol={}", ip, volume);
  const Status set = kef ? kef->kef_set_volume(ip, volume) : Status(fail(std::string(kKefNativeUnavailable)));
  if (set) {
    record_native_success(failures, renderer_id);
    return RouteOutcome::HandledNatively;
  }
  CORVANE_LOG_WARN(kKefW2VolumeTarget, "set_volume: KEF native failed for {}: {}", renderer_id, set.error().message);
  if (record_native_failure(failures, renderer_id)) {
    CORVANE_LOG_WARN(kKefW2VolumeTarget, "set_volume: KEF native disabled for {} \u2014 using RAAT/UPnP fallback", renderer_id);
  }
  return RouteOutcome::NotHandled;
}

}  // namespace corvane::kef_w2_volume
