#include "state/device_settings_types.hpp"

#include <limits>
#include <nlohmann/json.hpp>

namespace corvane::state {
namespace {

Error missing_field(std::string_view key) {
  return fail("missing field `" + std::string(key) + "`");
}

Error invalid_type(std::string_view key, std::string_view expected) {
  return fail("invalid type for field `" + std::string(key) + "`: expected " +
              std::string(expected));
}

Status expect_object(const nlohmann::json& value, std::string_view record) {
  if (!value.is_object()) {
    return fail("invalid type: expected an object for " + std::string(record));
  }
  return {};
}

template <typename Unsigned>
Result<Unsigned> read_unsigned(const nlohmann::json& value, std::string_view key) {
  if (!value.is_number_unsigned() ||
      value.get<std::uint64_t>() > std::numeric_limits<Unsigned>::max()) {
    return invalid_type(key, sizeof(Unsigned) == 4 ? "u32" : "u64");
  }
  return static_cast<Unsigned>(value.get<std::uint64_t>());
}

Result<std::string> read_text(const nlohmann::json& value, std::string_view key) {
  if (!value.is_string()) return invalid_type(key, "a string");
  return value.get<std::string>();
}

// An optional text accepts null as absent.
Result<std::optional<std::string>> read_optional_text(const nlohmann::json& value,
                                                      std::string_view key) {
  if (value.is_null()) return std::optional<std::string>();
  Result<std::string> text = read_text(value, key);
  if (!text) return std::move(text).error();
  return std::optional<std::string>(std::move(*text));
}

}  // namespace
}  // namespace corvane::state

namespace corvane::state::device_settings_types {
namespace {

constexpr std::uint32_t kAllowedResyncDelays[] = {0, 100, 250, 500, 1000};

}  // namespace

bool DeviceSettings::is_default() const {
  return resync_delay_ms == 0 && gapless_enabled && !last_successful_strategy && !network_dsd_rung;
}

void apply_device_settings(renderer::Renderer& renderer, const DeviceSettingsMap& settings) {
  const auto entry = settings.find(renderer.id);
  if (entry == settings.end()) {
    renderer.resync_delay_ms = 0;
    renderer.gapless_enabled = true;
    renderer.last_successful_strategy.reset();
    renderer.network_dsd_rung.reset();
    return;
  }
  const DeviceSettings& chosen = entry->second;
  renderer.resync_delay_ms = 0;
  for (std::uint32_t allowed : kAllowedResyncDelays) {
    if (chosen.resync_delay_ms == allowed) renderer.resync_delay_ms = allowed;
  }
  renderer.gapless_enabled = chosen.gapless_enabled;
  renderer.last_successful_strategy = chosen.last_successful_strategy;
  renderer.network_dsd_rung.reset();
  if (chosen.network_dsd_rung) {
    renderer.network_dsd_rung =
        renderer_capabilities::network_dsd_ladder::rung_from_text(*chosen.network_dsd_rung);
  }
}

void prune_default_device_settings(DeviceSettingsMap& settings, const std::string& renderer_id) {
  const auto entry = settings.find(renderer_id);
  if (entry != settings.end() && entry->second.is_default()) settings.erase(entry);
}

Result<DeviceSettings> device_settings_from_json(const nlohmann::json& value) {
  if (Status object = expect_object(value, "DeviceSettings"); !object) {
    return std::move(object).error();
  }
  DeviceSettings settings;
  for (const auto& [key, member] : value.items()) {
    if (key == "resync_delay_ms") {
      Result<std::uint32_t> delay = read_unsigned<std::uint32_t>(member, key);
      if (!delay) return std::move(delay).error();
      settings.resync_delay_ms = *delay;
    } else if (key == "gapless_enabled") {
      if (!member.is_boolean()) return invalid_type(key, "a boolean");
      settings.gapless_enabled = member.get<bool>();
    } else if (key == "last_successful_strategy") {
      auto text = read_optional_text(member, key);
      if (!text) return std::move(text).error();
      settings.last_successful_strategy = std::move(*text);
    } else if (key == "network_dsd_rung") {
      auto text = read_optional_text(member, key);
      if (!text) return std::move(text).error();
      settings.network_dsd_rung = std::move(*text);
    }
  }
  return settings;
}

nlohmann::ordered_json to_json(const DeviceSettings& settings) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["resync_delay_ms"] = settings.resync_delay_ms;
  out["gapless_enabled"] = settings.gapless_enabled;
  if (settings.last_successful_strategy) {
    out["last_successful_strategy"] = *settings.last_successful_strategy;
  }
  if (settings.network_dsd_rung) out["network_dsd_rung"] = *settings.network_dsd_rung;
  return out;
}

}  // namespace corvane::state::device_settings_types

namespace corvane::state {

Result<DeviceSyncProfile> sync_profile_from_json(const nlohmann::json& value) {
  if (Status object = expect_object(value, "DeviceSyncProfile"); !object) {
    return std::move(object).error();
  }
  DeviceSyncProfile profile;
  bool has_display_name = false;
  bool has_offset = false;
  bool has_count = false;
  for (const auto& [key, member] : value.items()) {
    if (key == "display_name") {
      Result<std::string> text = read_text(member, key);
      if (!text) return std::move(text).error();
      profile.display_name = std::move(*text);
      has_display_name = true;
    } else if (key == "offset_ms") {
      Result<std::uint64_t> offset = read_unsigned<std::uint64_t>(member, key);
      if (!offset) return std::move(offset).error();
      profile.offset_ms = *offset;
      has_offset = true;
    } else if (key == "measurement_count") {
      Result<std::uint32_t> count = read_unsigned<std::uint32_t>(member, key);
      if (!count) return std::move(count).error();
      profile.measurement_count = *count;
      has_count = true;
    } else if (key == "last_measured" || key == "last_corrected") {
      Result<std::string> text = read_text(member, key);
      if (!text) return std::move(text).error();
      (key == "last_measured" ? profile.last_measured : profile.last_corrected) = std::move(*text);
    } else if (key == "udn" || key == "friendly_name") {
      auto text = read_optional_text(member, key);
      if (!text) return std::move(text).error();
      (key == "udn" ? profile.udn : profile.friendly_name) = std::move(*text);
    } else if (key == "last_measured_epoch") {
      if (member.is_null()) continue;
      Result<std::uint64_t> epoch = read_unsigned<std::uint64_t>(member, key);
      if (!epoch) return std::move(epoch).error();
      profile.last_measured_epoch = *epoch;
    }
  }
  if (!has_display_name) return missing_field("display_name");
  if (!has_offset) return missing_field("offset_ms");
  if (!has_count) return missing_field("measurement_count");
  return profile;
}

nlohmann::ordered_json to_json(const DeviceSyncProfile& profile) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["display_name"] = profile.display_name;
  out["offset_ms"] = profile.offset_ms;
  out["measurement_count"] = profile.measurement_count;
  out["last_measured"] = profile.last_measured;
  out["last_corrected"] = profile.last_corrected;
  return out;
}

Result<DeviceSyncProfiles> sync_profiles_from_json(const nlohmann::json& value) {
  if (Status object = expect_object(value, "DeviceSyncProfiles"); !object) {
    return std::move(object).error();
  }
  const auto member = value.find("profiles");
  if (member == value.end()) return missing_field("profiles");
  if (!member->is_object()) return invalid_type("profiles", "an object");
  DeviceSyncProfiles profiles;
  for (const auto& [key, entry] : member->items()) {
    Result<DeviceSyncProfile> profile = sync_profile_from_json(entry);
    if (!profile) return std::move(profile).error();
    profiles.profiles.emplace(key, std::move(*profile));
  }
  return profiles;
}

nlohmann::ordered_json to_json(const DeviceSyncProfiles& profiles) {
  nlohmann::ordered_json map = nlohmann::ordered_json::object();
  for (const auto& [key, profile] : profiles.profiles) map[key] = to_json(profile);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["profiles"] = std::move(map);
  return out;
}

}  // namespace corvane::state
