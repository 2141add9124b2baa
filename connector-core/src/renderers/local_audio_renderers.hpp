#pragma once
// The computer's own outputs as renderers ("local-native"): one record per physical device,
// even where a USB DAC shows several endpoints, added and removed as devices come and go.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "local_output/audio_devices.hpp"
#include "model/renderer.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::local_audio_renderers {

std::string renderer_id_for(const audio_devices::AudioDevice& device);
std::pair<int, bool> usb_face_priority(const audio_devices::AudioDevice& device);
std::vector<audio_devices::AudioDevice> collapse_duplicate_usb_dac_devices(
    const std::vector<audio_devices::AudioDevice>& devices);
renderer::Renderer device_to_renderer(const audio_devices::AudioDevice& device);
std::vector<renderer::Renderer> enumerate_local_audio_renderers(platform::audio_output::AudioOutputs& outputs);
// True when the renderer map changed.
bool sync_local_renderers(const std::shared_ptr<app_state_lock::AppStateLock>& state);
bool sync_local_renderers(const std::shared_ptr<app_state_lock::AppStateLock>& state,
                          const std::vector<renderer::Renderer>& records);

}  // namespace corvane::local_audio_renderers
