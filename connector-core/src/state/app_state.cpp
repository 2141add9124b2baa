#include "state/app_state.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "state/app_state_lock.hpp"
#include "common/random.hpp"
#include "logging/logging.hpp"

namespace corvane::state {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::state";

// Orders the saves of one state: held from a change through its write.
struct SaveOrder {
  std::mutex mutex;
};

}  // namespace

BootRandomBytes draw_boot_random_bytes(const SecureFill& fill) {
  BootRandomBytes bytes{};
  // A failed or partial read must never leave predictable (zero) bytes behind.
  if (fill(std::span<std::uint8_t>(bytes)).ok()) return bytes;
  const auto first = random::uuid_v4_bytes();
  const auto second = random::uuid_v4_bytes();
  std::copy(first.begin(), first.end(), bytes.begin());
  std::copy(second.begin(), second.end(), bytes.begin() + first.size());
  return bytes;
}

AppStateInner::AppStateInner()
    : boot_random_bytes(draw_boot_random_bytes(random::fill_secure)),
      proxy_sessions(std::make_shared<PoisonMutex<ProxySessionMap>>()),
      tunnel_url(std::make_shared<PoisonMutex<std::optional<std::string>>>()),
      sync_profiles(std::make_shared<SharedSyncProfiles>()),
      reported_devices(std::make_shared<PoisonMutex<std::unordered_set<std::string>>>()),
      intelligence_cache(intelligence::new_intelligence_cache()) {}

std::shared_ptr<app_state_lock::AppStateLock> new_state(
    std::shared_ptr<registry::RendererRegistry> renderer_registry,
    std::shared_ptr<playback::PlaybackAreas> playback,
    std::shared_ptr<transport::TransportAreas> transport,
    std::filesystem::path device_dir, std::shared_ptr<incident_reports::IncidentOutbox> incidents) {
  CustomNames custom_names = load_custom_names(device_dir);
  if (!custom_names.empty()) {
    CORVANE_LOG_INFO(kTarget, "Loaded {} custom device name(s) from disk", custom_names.size());
  }

  DeviceSettingsMap device_settings = load_device_settings(device_dir);
  if (!device_settings.empty()) {
    CORVANE_LOG_INFO(kTarget, "Loaded {} device setting(s) from disk", device_settings.size());
  }

  DeviceSyncProfiles sync_profiles = load_sync_profiles(device_dir);
  if (!sync_profiles.profiles.empty()) {
    CORVANE_LOG_INFO(kTarget, "Loaded {} device sync profile(s) from disk",
                     sync_profiles.profiles.size());
  }

  AppStateInner inner;
  inner.incidents = std::move(incidents);
  inner.custom_names = std::move(custom_names);
  inner.device_settings = std::move(device_settings);
  inner.sync_profiles->profiles = std::move(sync_profiles);
  return std::make_shared<app_state_lock::AppStateLock>(std::move(inner), std::move(renderer_registry),
                                                        std::move(playback), std::move(transport),
                                                        std::move(device_dir));
}

Status change_and_persist(app_state_lock::AppStateLock& state,
                          const std::function<PersistedChange(AppStateInner&)>& change) {
  // Taken before the state lock and held through the write: saves follow the change order.
  std::lock_guard ordered(state.part<SaveOrder>().mutex);
  std::optional<DeviceSettingsMap> settings_copy;
  std::optional<CustomNames> names_copy;
  {
    auto guard = state.lock();
    if (!guard.ok()) return guard.error();
    AppStateInner& inner = **guard;
    const PersistedChange changed = change(inner);
    if (changed.device_settings) settings_copy = inner.device_settings;
    if (changed.custom_names) names_copy = inner.custom_names;
  }
  // No file I/O while the state is locked.
  if (settings_copy) {
    if (auto saved = save_device_settings(state.device_dir(), *settings_copy); !saved) return saved;
  }
  if (names_copy) return save_custom_names(state.device_dir(), *names_copy);
  return {};
}

Status persist_renderer_strategy(app_state_lock::AppStateLock& state, std::string_view renderer_id,
                                 std::string_view strategy) {
  return change_and_persist(state, [&](AppStateInner& inner) {
    const std::string id(renderer_id);
    if (auto renderer = inner.renderers.find(id); renderer != inner.renderers.end()) {
      renderer->second.last_successful_strategy = std::string(strategy);
    }
    auto& remembered = inner.device_settings[id].last_successful_strategy;
    // Most plays win on the rung already remembered; rewriting an unchanged file would only
    // cost its two fsyncs on every play.
    if (remembered == strategy) return PersistedChange{};
    remembered = std::string(strategy);
    return PersistedChange{.device_settings = true};
  });
}

}  // namespace corvane::state
