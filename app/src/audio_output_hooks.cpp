#include "audio_output_hooks.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>

#include "local_output/audio_device_watch.hpp"
#include "local_output/audio_devices.hpp"
#include "local_output/exclusive_audio.hpp"
#include "local_output/hog_mode.hpp"
#include "logging/logging.hpp"
#include "registry/renderer_list.hpp"
#include "renderers/local_audio_renderers.hpp"

namespace corvane::app::hooks {
namespace {

constexpr std::string_view kAudioOutputHooksTarget = "corvane_connector_core::audio_devices";

struct WatcherContext {
  std::mutex mutex;  // guards emitter, state and watch
  Emitter emitter;
  State state;
  std::unique_ptr<audio_device_watch::AudioDeviceWatch> watch;
};

WatcherContext& watcher_context() {
  static WatcherContext context;
  return context;
}

nlohmann::json device_list_json(const std::vector<audio_devices::AudioDevice>& devices) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& device : devices) list.push_back(audio_devices::to_json(device));
  return list;
}

void on_devices_changed(const AppHandle& app, const std::vector<audio_devices::AudioDevice>& devices) {
  (void)app.emit("audio-devices-changed", device_list_json(devices).dump());
  CORVANE_LOG_INFO(kAudioOutputHooksTarget, "Audio devices changed — emitted {} devices", devices.size());
  Emitter emitter;
  State state;
  {
    auto& context = watcher_context();
    std::lock_guard lock(context.mutex);
    emitter = context.emitter;
    state = context.state;
  }
  if (state && local_audio_renderers::sync_local_renderers(state) && emitter) {
    upnp::emit_renderer_list(emitter, state);
  }
}

}  // namespace

void clear_hog_unsupported_cache() { audio_devices::clear_hog_unsupported_cache_on_startup(); }

void sync_local_audio_renderers(const Emitter& emitter, const State& state) {
  {
    auto& context = watcher_context();
    std::lock_guard lock(context.mutex);
    context.emitter = emitter;
    context.state = state;
  }
  local_audio_renderers::sync_local_renderers(state);
}

void start_audio_device_watcher(const AppHandle& app) {
  auto& context = watcher_context();
  {
    std::lock_guard lock(context.mutex);
    if (context.watch) return;
    context.watch = std::make_unique<audio_device_watch::AudioDeviceWatch>(
        [] { return audio_devices::list_output_devices(); },
        [app](const audio_device_watch::DeviceList& devices) { on_devices_changed(app, devices); });
    context.watch->start();
  }
  CORVANE_LOG_INFO(kAudioOutputHooksTarget, "Registered audio device hot-plug watch (watching /dev/snd)");
}

void stop_audio_device_watcher() {
  std::unique_ptr<audio_device_watch::AudioDeviceWatch> watch;
  {
    auto& context = watcher_context();
    std::lock_guard lock(context.mutex);
    watch = std::move(context.watch);
  }
  // Outside the lock: a change being told takes it.
  if (watch) watch->stop();
}

void report_exclusive_session_ends(const AppHandle& app) {
  local_output::exclusive_engine().set_session_ended_callback([app](const std::string& reason) {
    (void)app.emit("exclusive-playback-ended", nlohmann::json{{"end_reason", reason}}.dump());
  });
}

}  // namespace corvane::app::hooks
