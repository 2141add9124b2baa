#pragma once
// Per-device knowledge that outlives a run: the settings of each renderer and the measured
// multi-room offsets.

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "model/renderer.hpp"

namespace corvane::state::device_settings_types {

struct DeviceSettings {
  std::uint32_t resync_delay_ms = 0;
  bool gapless_enabled = true;
  // Name of the playback strategy that last worked.
  std::optional<std::string> last_successful_strategy;
  // "native_unadvertised", "dop_wav" or "pcm_converted", as the network DSD ladder wrote it.
  std::optional<std::string> network_dsd_rung;

  bool operator==(const DeviceSettings&) const = default;

  // Holds nothing but defaults, so keeping it on disk says nothing.
  bool is_default() const;
};

// Renderer id to settings.
using DeviceSettingsMap = std::map<std::string, DeviceSettings>;

// Copies the renderer's entry onto its record; with no entry the record gets the defaults,
// so settings removed from the map also disappear from the renderer.
void apply_device_settings(renderer::Renderer& renderer, const DeviceSettingsMap& settings);

// Removes the renderer's entry when it holds only defaults.
void prune_default_device_settings(DeviceSettingsMap& settings, const std::string& renderer_id);

// Every key optional, unknown keys skipped, a wrong type is an error.
Result<DeviceSettings> device_settings_from_json(const nlohmann::json& value);
// "resync_delay_ms" and "gapless_enabled" always, the two texts only when present.
nlohmann::ordered_json to_json(const DeviceSettings& settings);

}  // namespace corvane::state::device_settings_types

namespace corvane::state {

using device_settings_types::DeviceSettings;
using device_settings_types::DeviceSettingsMap;

// The measured playback offset of one renderer for simultaneous multi-room play.
struct DeviceSyncProfile {
  std::string display_name;
  std::uint64_t offset_ms = 0;
  std::uint32_t measurement_count = 0;
  // ISO 8601 UTC texts (state::iso_now); empty when a file did not carry them.
  std::string last_measured;
  std::string last_corrected;
  // Read when an older file carries them, never written back.
  std::optional<std::string> udn;
  std::optional<std::string> friendly_name;
  std::optional<std::uint64_t> last_measured_epoch;

  bool operator==(const DeviceSyncProfile&) const = default;
};

struct DeviceSyncProfiles {
  // Profile key (chosen by the measuring code) to profile.
  std::map<std::string, DeviceSyncProfile> profiles;

  bool operator==(const DeviceSyncProfiles&) const = default;
};

// display_name, offset_ms and measurement_count are required ("missing field `x`").
Result<DeviceSyncProfile> sync_profile_from_json(const nlohmann::json& value);
// The five written fields, in order; udn, friendly_name and last_measured_epoch never.
nlohmann::ordered_json to_json(const DeviceSyncProfile& profile);
// {"profiles": {...}}; "profiles" is required on reading.
Result<DeviceSyncProfiles> sync_profiles_from_json(const nlohmann::json& value);
nlohmann::ordered_json to_json(const DeviceSyncProfiles& profiles);

}  // namespace corvane::state
