#include "audio_output_hooks.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>

#include "local_output/audio_device_watch.hpp"
#include "local_output/audio_devices.hpp"
#include "app_exclusive_engine.hpp"
#include "local_output/exclusive_engine_of.hpp"
#include "local_output/hog_mode.hpp"
#include "logging/logging.hpp"
#include "registry/renderer_list.hpp"
#include "renderers/local_audio_renderers.hpp"
#include "shell_event_emitter.hpp"
#include "state/app_state_lock.hpp"

namespace corvane::app::hooks {
namespace {

constexpr std::string_view kAudioOutputHooksTarget = "corvane_connector_core::audio_devices";

// The app's watch over its output devices, held in its managed state.
struct DeviceWatchSlot {
  std::mutex mutex;  // guards watch
  std::unique_ptr<audio_device_watch::AudioDeviceWatch> watch;
};

DeviceWatchSlot& device_watch_of(const AppHandle& app) {
  app.manage(std::make_shared<DeviceWatchSlot>());
  return *app.state<DeviceWatchSlot>();
}

nlohmann::json device_list_json(const std::vector<audio_devices::AudioDevice>& devices) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& device : devices) list.push_back(audio_devices::to_json(device));
  return list;
}

void on_devices_changed(const AppHandle& app, const std::vector<audio_devices::AudioDevice>& devices) {
  (void)app.emit("audio-devices-changed", device_list_json(devices).dump());
  CORVANE_LOG_INFO(kAudioOutputHooksTarget, "Audio devices changed — emitted {} devices", devices.size());
  const State state = app.state<app_state_lock::AppStateLock>();
  if (state && local_audio_renderers::sync_local_renderers(state)) {
    upnp::emit_renderer_list(std::make_shared<ShellEventEmitter>(app), state);
  }
}

}  // namespace

void clear_hog_unsupported_cache(const State& state) {
  audio_devices::clear_hog_unsupported_cache_on_startup(local_output::exclusive_engine_of(*state).hog_holds());
}

void sync_local_audio_renderers(const AppHandle& app, const State& state) {
  // The first list carries the computer's own outputs even when no network renderer ever
  // answers; the zone restore at start hears it too.
  if (state && local_audio_renderers::sync_local_renderers(state)) {
    upnp::emit_renderer_list(std::make_shared<ShellEventEmitter>(app), state);
  }
}

void start_audio_device_watcher(const AppHandle& app) {
  auto& slot = device_watch_of(app);
  {
    std::lock_guard lock(slot.mutex);
    if (slot.watch) return;
    // The watch lives in the app, so it holds the app weakly.
    slot.watch = std::make_unique<audio_device_watch::AudioDeviceWatch>(
        [weak = platform::shell::WeakAppHandle(app)] {
          const auto live = weak.lock();
          const auto engine = live ? exclusive_engine_of_app(*live) : nullptr;
          return engine ? audio_devices::list_output_devices(engine->outputs()) : audio_device_watch::DeviceList{};
        },
        [weak = platform::shell::WeakAppHandle(app)](const audio_device_watch::DeviceList& devices) {
          if (const auto live = weak.lock()) on_devices_changed(*live, devices);
        });
    slot.watch->start();
  }
  CORVANE_LOG_INFO(kAudioOutputHooksTarget, "Registered audio device hot-plug watch (watching /dev/snd)");
}

void stop_audio_device_watcher(const AppHandle& app) {
  std::unique_ptr<audio_device_watch::AudioDeviceWatch> watch;
  {
    auto& slot = device_watch_of(app);
    std::lock_guard lock(slot.mutex);
    watch = std::move(slot.watch);
  }
  // Outside the lock: a change being told takes it.
  if (watch) watch->stop();
}

void report_exclusive_session_ends(const AppHandle& app) {
  const State state = app.state<app_state_lock::AppStateLock>();
  if (!state) return;
  // Weakly: the engine lives in the state the app holds.
  local_output::exclusive_engine_of(*state).set_session_ended_callback(
      [weak = platform::shell::WeakAppHandle(app)](const std::string& reason) {
        if (const auto live = weak.lock()) {
          (void)live->emit("exclusive-playback-ended", nlohmann::json{{"end_reason", reason}}.dump());
        }
      });
}

}  // namespace corvane::app::hooks
