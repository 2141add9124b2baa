#include "registry/discovery_zone.hpp"

#include <gtest/gtest.h>

#include "support/registry_test_support.hpp"

namespace corvane::discovery_zone {
namespace {

using registry_test::make_renderer;
using registry_test::put;

TEST(HardwareZoneKey, built_from_the_raat_suffix_or_maker_model_and_name) {
  struct Case {
    std::string_view manufacturer, model, suffix, name, key;
  };
  const Case cases[] = {
      {"Acme", "X1", "1234", "Den", "hw:1234"},
      {"Acme", "X1", "  AbC ", "Den", "hw:AbC"},
      {" Acme ", "X1", "", "Living Room", "hw:acme:x1:living room"},
      {"", "X1", "", "", "hw::x1:"},
      {"", "", "", "Living Room", ""},
      {"", "", "   ", "Living Room", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hardware_zone_key(c.manufacturer, c.model, c.suffix, c.name), c.key) << c.name;
  }
  EXPECT_EQ(raat_suffix_of("raat-1234"), "1234");
  EXPECT_EQ(raat_suffix_of("uuid:raat-1"), "");
}

class RebindTest : public registry_test::RegistryTest {
 protected:
  renderer::Renderer player(std::string id, std::string ip, std::string name) {
    auto r = make_renderer(std::move(id), std::move(ip), std::move(name));
    r.manufacturer = "Acme";
    r.model = "X1";
    return r;
  }
};

TEST_F(RebindTest, player_back_under_a_new_udn_takes_over_name_settings_and_alias) {
  put(*state_, player("uuid:old", "10.0.0.5", "Living Room"));
  {
    auto locked = state_->lock();
    locked.value()->custom_names["uuid:old"] = "Lounge";
    locked.value()->device_settings["uuid:old"].resync_delay_ms = 250;
  }
  const auto incoming = player("uuid:new", "10.0.0.5", "living room");
  EXPECT_EQ(dedup_and_rebind_zone(state_, incoming), "uuid:new");
  auto locked = state_->lock();
  const auto& inner = *locked.value();
  EXPECT_FALSE(inner.renderers.contains("uuid:old"));
  EXPECT_EQ(inner.custom_names.at("uuid:new"), "Lounge");
  EXPECT_EQ(inner.device_settings.at("uuid:new").resync_delay_ms, 250u);
  EXPECT_EQ(inner.renderer_aliases.at("uuid:old"), "uuid:new");
}

TEST_F(RebindTest, two_players_of_one_model_are_never_merged_by_their_name) {
  put(*state_, player("uuid:a", "10.0.0.5", "Speaker"));
  put(*state_, player("uuid:b", "10.0.0.6", "Kitchen"));
  dedup_and_rebind_zone(state_, player("uuid:c", "10.0.0.7", "Speaker"));
  dedup_and_rebind_zone(state_, player("uuid:a", "10.0.0.5", "Speaker"));
  auto locked = state_->lock();
  EXPECT_EQ(locked.value()->renderers.size(), 2u);
  EXPECT_TRUE(locked.value()->renderer_aliases.empty());
}

TEST_F(RebindTest, entry_with_the_same_id_and_address_under_another_key_is_left_alone) {
  {
    auto locked = state_->lock();
    locked.value()->renderers.emplace("legacy-key", player("uuid:a", "10.0.0.5", "Den"));
  }
  dedup_and_rebind_zone(state_, player("uuid:a", "10.0.0.5", "Den"));
  EXPECT_TRUE(state_->lock().value()->renderers.contains("legacy-key"));
}

TEST_F(RebindTest, record_without_maker_or_model_is_not_rebound) {
  put(*state_, make_renderer("uuid:a", "10.0.0.5", "Den"));
  dedup_and_rebind_zone(state_, make_renderer("uuid:b", "10.0.0.5", "Den"));
  EXPECT_EQ(state_->lock().value()->renderers.size(), 1u);
}

}  // namespace
}  // namespace corvane::discovery_zone
