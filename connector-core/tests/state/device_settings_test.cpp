#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "state/device_settings_types.hpp"

namespace corvane::state {
namespace {

using device_settings_types::apply_device_settings;
using device_settings_types::device_settings_from_json;
using device_settings_types::prune_default_device_settings;
using renderer_capabilities::network_dsd_ladder::NetworkDsdRung;

TEST(DeviceSettingsJson, empty_object_reads_as_defaults_and_writes_two_keys) {
  const Result<DeviceSettings> settings = device_settings_from_json(nlohmann::json::object());
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(*settings, DeviceSettings{});
  EXPECT_TRUE(settings->gapless_enabled);
  EXPECT_EQ(device_settings_types::to_json(*settings).dump(),
            R"({"resync_delay_ms":0,"gapless_enabled":true})");
}

TEST(DeviceSettingsJson, reads_every_key_and_skips_unknown_ones) {
  const auto value = nlohmann::json::parse(
      R"({"resync_delay_ms":500,"gapless_enabled":false,"last_successful_strategy":"direct",
          "network_dsd_rung":"dop_wav","future_key":[1,2]})");
  const Result<DeviceSettings> settings = device_settings_from_json(value);
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(settings->resync_delay_ms, 500u);
  EXPECT_FALSE(settings->gapless_enabled);
  EXPECT_EQ(settings->last_successful_strategy, "direct");
  EXPECT_EQ(settings->network_dsd_rung, "dop_wav");
  EXPECT_EQ(device_settings_types::to_json(*settings).dump(),
            R"({"resync_delay_ms":500,"gapless_enabled":false,)"
            R"("last_successful_strategy":"direct","network_dsd_rung":"dop_wav"})");
}

TEST(DeviceSettingsJson, wrong_types_are_errors) {
  for (const char* text : {R"({"resync_delay_ms":-1})", R"({"resync_delay_ms":4294967296})",
                           R"({"resync_delay_ms":1.5})", R"({"gapless_enabled":"yes"})",
                           R"({"gapless_enabled":null})", R"({"network_dsd_rung":3})", "[]"}) {
    EXPECT_FALSE(device_settings_from_json(nlohmann::json::parse(text)).ok()) << text;
  }
  EXPECT_TRUE(
      device_settings_from_json(nlohmann::json::parse(R"({"network_dsd_rung":null})")).ok());
}

TEST(ApplyDeviceSettings, copies_allowed_values_and_resets_without_an_entry) {
  renderer::Renderer r;
  r.id = "r1";
  DeviceSettingsMap map;

  const struct {
    std::uint32_t stored;
    std::uint32_t applied;
  } delays[] = {{0, 0}, {100, 100}, {250, 250}, {500, 500}, {1000, 1000}, {300, 0}, {2000, 0}};
  for (const auto& d : delays) {
    map["r1"].resync_delay_ms = d.stored;
    apply_device_settings(r, map);
    EXPECT_EQ(r.resync_delay_ms, d.applied) << d.stored;
  }

  map["r1"] = DeviceSettings{250, false, "direct", "dop_wav"};
  apply_device_settings(r, map);
  EXPECT_FALSE(r.gapless_enabled);
  EXPECT_EQ(r.last_successful_strategy, "direct");
  EXPECT_EQ(r.network_dsd_rung, NetworkDsdRung::DopWav);

  for (const char* other : {"DOP_WAV", "dop", ""}) {
    map["r1"].network_dsd_rung = other;
    apply_device_settings(r, map);
    EXPECT_EQ(r.network_dsd_rung, std::nullopt) << other;
  }

  // Removing the entry takes the settings off the renderer too.
  map.erase("r1");
  apply_device_settings(r, map);
  EXPECT_EQ(r.resync_delay_ms, 0u);
  EXPECT_TRUE(r.gapless_enabled);
  EXPECT_EQ(r.last_successful_strategy, std::nullopt);
  EXPECT_EQ(r.network_dsd_rung, std::nullopt);
}

TEST(PruneDeviceSettings, removes_only_entries_of_defaults) {
  const struct {
    DeviceSettings entry;
    bool kept;
  } cases[] = {
      {DeviceSettings{}, false},
      {DeviceSettings{0, false, {}, {}}, true},
      {DeviceSettings{100, true, {}, {}}, true},
      {DeviceSettings{0, true, "direct", {}}, true},
      {DeviceSettings{0, true, {}, "pcm_converted"}, true},
  };
  for (const auto& c : cases) {
    DeviceSettingsMap map{{"r1", c.entry}, {"r2", DeviceSettings{}}};
    prune_default_device_settings(map, "r1");
    EXPECT_EQ(map.count("r1") == 1, c.kept);
    EXPECT_EQ(map.count("r2"), 1u);
  }
  DeviceSettingsMap empty;
  prune_default_device_settings(empty, "absent");
  EXPECT_TRUE(empty.empty());
}

TEST(SyncProfilesJson, required_keys_and_error_texts) {
  const auto missing_offset =
      nlohmann::json::parse(R"({"display_name":"A","measurement_count":1})");
  const Result<DeviceSyncProfile> profile = sync_profile_from_json(missing_offset);
  ASSERT_FALSE(profile.ok());
  EXPECT_EQ(profile.error().message, "missing field `offset_ms`");

  const Result<DeviceSyncProfiles> no_profiles = sync_profiles_from_json(nlohmann::json::object());
  ASSERT_FALSE(no_profiles.ok());
  EXPECT_EQ(no_profiles.error().message, "missing field `profiles`");

  const Result<DeviceSyncProfiles> empty =
      sync_profiles_from_json(nlohmann::json::parse(R"({"profiles":{}})"));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->profiles.empty());
}

TEST(SyncProfilesJson, legacy_fields_are_read_but_never_written) {
  const auto value = nlohmann::json::parse(R"({"profiles":{"k":{
      "display_name":"Kitchen","offset_ms":120,"measurement_count":3,
      "udn":"uuid:x","friendly_name":"K","last_measured_epoch":1700000000}}})");
  const Result<DeviceSyncProfiles> profiles = sync_profiles_from_json(value);
  ASSERT_TRUE(profiles.ok());
  const DeviceSyncProfile& k = profiles->profiles.at("k");
  EXPECT_EQ(k.udn, "uuid:x");
  EXPECT_EQ(k.friendly_name, "K");
  EXPECT_EQ(k.last_measured_epoch, 1700000000u);
  EXPECT_EQ(k.last_measured, "");
  EXPECT_EQ(to_json(*profiles).dump(),
            R"({"profiles":{"k":{"display_name":"Kitchen","offset_ms":120,)"
            R"("measurement_count":3,"last_measured":"","last_corrected":""}}})");
}

}  // namespace
}  // namespace corvane::state
