#include "transport/kef_w2_volume.hpp"

#include <map>
#include <mutex>
#include <string>

#include "logging/logging.hpp"
#include "transport/transport_neighbours.hpp"

namespace corvane::kef_w2_volume {
namespace {

constexpr std::string_view kKefW2VolumeTarget = "corvane_connector_core::kef_w2_volume";

struct Failures {
  std::mutex mutex;
  std::map<std::string, std::uint32_t, std::less<>> counts;  // guarded by mutex
};

Failures& failures() {
  static Failures instance;
  return instance;
}

}  // namespace

bool native_fallback_active(std::string_view renderer_id) {
  auto& record = failures();
  std::lock_guard lock(record.mutex);
  const auto found = record.counts.find(renderer_id);
  return found != record.counts.end() && found->second >= kFallbackThreshold;
}

bool record_native_failure(std::string_view renderer_id) {
  auto& record = failures();
  std::lock_guard lock(record.mutex);
  auto& count = record.counts[std::string(renderer_id)];
  if (count < UINT32_MAX) ++count;
  return count >= kFallbackThreshold;
}

void record_native_success(std::string_view renderer_id) {
  auto& record = failures();
  std::lock_guard lock(record.mutex);
  if (const auto found = record.counts.find(renderer_id); found != record.counts.end()) record.counts.erase(found);
}

RouteOutcome route_set_volume(std::string_view renderer_id, const std::string& ip, std::string_view manufacturer,
                              std::string_view model, std::string_view name, std::uint8_t volume) {
  if (!is_w2_platform(manufacturer, model, name) || native_fallback_active(renderer_id)) return RouteOutcome::NotHandled;
  CORVANE_LOG_INFO(kKefW2VolumeTarget, "set_volume: KEF W2 native path \u2192 {} vol={}", ip, volume);
  const Status set = transport_neighbours::kef_set_volume(ip, volume);
  if (set) {
    record_native_success(renderer_id);
    return RouteOutcome::HandledNatively;
  }
  CORVANE_LOG_WARN(kKefW2VolumeTarget, "set_volume: KEF native failed for {}: {}", renderer_id, set.error().message);
  if (record_native_failure(renderer_id)) {
    CORVANE_LOG_WARN(kKefW2VolumeTarget, "set_volume: KEF native disabled for {} \u2014 using RAAT/UPnP fallback", renderer_id);
  }
  return RouteOutcome::NotHandled;
}

}  // namespace corvane::kef_w2_volume
