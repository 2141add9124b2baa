#include "renderers/local_audio_renderers.hpp"

#include <fmt/core.h>

#include <map>

#include "common/ascii.hpp"
#include "common/hash.hpp"
#include "lib/icu/unicode_text.hpp"
#include "local_output/exclusive_engine_of.hpp"
#include "logging/logging.hpp"
#include "renderers/capabilities/dac_capability_db.hpp"
#include "renderers/capabilities/verified_device_formats.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"
#include "model/renderer_profile.hpp"

namespace corvane::local_audio_renderers {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::local_audio_renderers";

std::string lowered_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string collapse_key(const audio_devices::AudioDevice& device) {
  const std::string model =
      audio_devices::usb_real_product_model(device.name, device.transport_type, device.uid, device.manufacturer);
  if (!model.empty()) return "model:" + lowered_ascii(model);
  if (const auto open = device.name.find('('); open != std::string::npos) {
    const auto close = device.name.rfind(')');
    if (close != std::string::npos && close > open) {
      const std::string inner(icu::trim_white_space(std::string_view(device.name).substr(open + 1, close - open - 1)));
      if (!inner.empty()) return "model:" + lowered_ascii(inner);
    }
  }
  return verified_device_formats::device_hardware_key(device.uid, device.name);
}

}  // namespace

std::string renderer_id_for(const audio_devices::AudioDevice& device) {
  std::string key = verified_device_formats::device_hardware_key(device.uid, device.name);
  key.push_back(static_cast<char>(0xFF));
  const std::uint64_t hashed =
      hash::siphash({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()}, 0, 0);
  return fmt::format("local-native:{:016x}", hashed);
}

std::pair<int, bool> usb_face_priority(const audio_devices::AudioDevice& device) {
  const std::string name = icu::to_lower(device.name);
  const bool spdif = name.find("spdif") != std::string::npos || name.find("s/pdif") != std::string::npos;
  int rank = 1;
  if (device.transport_type == "usb" && !spdif) rank = 3;
  else if (spdif) rank = 1;
  else if (name.find("speakers") != std::string::npos) rank = 0;
  return {rank, device.is_likely_dac};
}

std::vector<audio_devices::AudioDevice> collapse_duplicate_usb_dac_devices(
    const std::vector<audio_devices::AudioDevice>& devices) {
  std::vector<audio_devices::AudioDevice> kept;
  std::map<std::string, std::size_t> by_key;
  for (const auto& device : devices) {
    const std::string key = collapse_key(device);
    const auto found = by_key.find(key);
    if (found == by_key.end()) {
      by_key.emplace(key, kept.size());
      kept.push_back(device);
    } else if (usb_face_priority(device) > usb_face_priority(kept[found->second])) {
      kept[found->second] = device;
    }
  }
  return kept;
}

renderer::Renderer device_to_renderer(const audio_devices::AudioDevice& device) {
  renderer::Renderer record;
  record.id = renderer_id_for(device);
  record.name = std::string(icu::trim_white_space(device.name));
  record.ip = "127.0.0.1";
  record.model =
      audio_devices::usb_real_product_model(device.name, device.transport_type, device.uid, device.manufacturer);
  record.manufacturer = device.manufacturer;
  renderer::set_transport_type(record, "local-native");
  record.audio_device_id = device.id;
  record.can_play = true;
  record.fixed_volume = true;
  renderer::match_device_profile(record);
  return record;
}

std::vector<renderer::Renderer> enumerate_local_audio_renderers(platform::audio_output::AudioOutputs& outputs) {
  std::vector<renderer::Renderer> records;
  for (const auto& device : collapse_duplicate_usb_dac_devices(audio_devices::list_output_devices(outputs))) {
    records.push_back(device_to_renderer(device));
  }
  return records;
}

bool sync_local_renderers(const std::shared_ptr<app_state_lock::AppStateLock>& state) {
  if (!state) return false;
  return sync_local_renderers(state, enumerate_local_audio_renderers(local_output::exclusive_engine_of(*state).outputs()));
}

bool sync_local_renderers(const std::shared_ptr<app_state_lock::AppStateLock>& state,
                          const std::vector<renderer::Renderer>& records) {
  if (!state) return false;
  auto locked = state->lock();
  if (!locked) return false;
  auto& renderers = (*locked)->renderers;
  bool changed = false;
  std::erase_if(renderers, [&](const auto& entry) {
    if (renderer::transport_kind_of(entry.second) != renderer::TransportKind::local_native) return false;
    for (const auto& record : records) {
      if (record.id == entry.first) return false;
    }
    CORVANE_LOG_INFO(kTarget, "[local-native] removed unplugged device: {}", entry.first);
    changed = true;
    return true;
  });
  for (const auto& record : records) {
    const std::string key = verified_device_formats::device_hardware_key(record.audio_device_id, record.name);
    std::erase_if(renderers, [&](const auto& entry) {
      if (entry.first == record.id ||
          renderer::transport_kind_of(entry.second) != renderer::TransportKind::local_native) {
        return false;
      }
      if (verified_device_formats::device_hardware_key(entry.second.audio_device_id, entry.second.name) != key) {
        return false;
      }
      CORVANE_LOG_INFO(kTarget, "[local-native] deduped duplicate USB endpoint id={} hw_key={}", entry.first, key);
      changed = true;
      return true;
    });
    if (auto found = renderers.find(record.id); found != renderers.end()) {
      if (renderer::transport_kind_of(found->second) == renderer::TransportKind::local_native &&
          !found->second.fixed_volume) {
        found->second.fixed_volume = true;
        changed = true;
      }
      continue;
    }
    CORVANE_LOG_INFO(kTarget, "[local-native] discovered: {} ({})", record.name, record.id);
    dac_capability_db::log_detected_dac(record.name);
    renderers.emplace(record.id, record);
    changed = true;
  }
  return changed;
}

}  // namespace corvane::local_audio_renderers
