#include "registry/renderer_list.hpp"

#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "registry/discovery_face.hpp"
#include "registry/discovery_stability.hpp"
#include "ipc/events.hpp"
#include "support/registry_test_support.hpp"

namespace corvane::upnp {
namespace {

using registry_test::make_renderer;
using registry_test::playable_upnp;
using registry_test::put;

std::vector<renderer::Renderer> named(std::initializer_list<std::pair<const char*, const char*>> entries) {
  std::vector<renderer::Renderer> list;
  for (const auto& [name, ip] : entries) list.push_back(make_renderer(std::string("id-") + ip, ip, name));
  return list;
}

TEST(DisambiguateNames, equal_names_get_their_address_and_raat_names_a_generic_one) {
  auto list = named({{"Kitchen", "10.0.0.5"}, {"Kitchen", "10.0.0.6"}, {"Den", "10.0.0.8"}, {"RAAT Bridge", "10.0.0.7"}});
  list[2].custom_name = "";
  disambiguate_renderer_names(list);
  EXPECT_EQ(list[0].name, "Kitchen (10.0.0.5)");
  EXPECT_EQ(list[1].name, "Kitchen (10.0.0.6)");
  EXPECT_EQ(list[2].name, "Den");
  EXPECT_EQ(list[3].name, "Network Player (10.0.0.7)");

  auto custom = named({{"Amp", "10.0.0.9"}, {"Other", "10.0.0.10"}});
  custom[0].custom_name = "RAAT thing";
  custom[1].custom_name = "Network Player (10.0.0.9)";
  disambiguate_renderer_names(custom);
  // Counted once before renaming: both now carry the same text and both get their address.
  EXPECT_EQ(custom[0].name, "Network Player (10.0.0.9) (10.0.0.9)");
  EXPECT_EQ(custom[1].name, "Network Player (10.0.0.9) (10.0.0.10)");
}

class EmissionTest : public registry_test::RegistryTest {
 protected:
  std::shared_ptr<events::RecordingEventEmitter> emitter_ = std::make_shared<events::RecordingEventEmitter>();

  nlohmann::json last_list() {
    const auto events = emitter_->events();
    EXPECT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "renderers-updated");
    return nlohmann::json::parse(events.back().payload_json);
  }
  static std::set<std::string> keys_of(const nlohmann::json& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.insert(key);
    return keys;
  }
};

const std::set<std::string> kAlwaysSentKeys = {
    "id", "name", "location", "control_url", "volume_url", "cm_url", "ip", "model", "manufacturer",
    "transport_type", "openhome_playlist_url", "raat_probed", "is_roon_ready", "uses_stop_for_pause",
    "sink_protocols", "caps", "can_play", "fixed_volume", "icon_url", "resync_delay_ms", "gapless_enabled",
    "avt_supports_set_next", "discovery_unstable", "picker_selectable"};

TEST_F(EmissionTest, list_carries_exactly_the_renderer_keys_with_settings_and_picker_fields) {
  put(*state_, playable_upnp("uuid:plain", "10.0.0.30", "Plain"));
  auto raat = make_renderer("raat-31", "10.0.0.31", "Den", "raat");
  raat.raat_port = 9200;
  put(*state_, raat);
  state_->lock().value()->device_settings["uuid:plain"].resync_delay_ms = 250;
  emit_renderer_list(emitter_, state_);
  const auto list = last_list();
  ASSERT_EQ(list.size(), 2u);
  for (const auto& entry : list) {
    if (entry["id"] == "uuid:plain") {
      EXPECT_EQ(keys_of(entry), kAlwaysSentKeys);
      EXPECT_EQ(entry["resync_delay_ms"], 250);
      EXPECT_EQ(entry["picker_selectable"], true);
    } else {
      auto expected = kAlwaysSentKeys;
      expected.insert({"raat_port", "picker_disabled_reason"});
      EXPECT_EQ(keys_of(entry), expected);
      EXPECT_EQ(entry["picker_disabled_reason"], std::string(discovery_face::kVolumeOnlyReason));
    }
  }
}

TEST_F(EmissionTest, unstable_renderer_is_sent_with_the_hint) {
  const time::VirtualClock clock;
  put(*state_, playable_upnp("uuid:flappy", "10.0.0.40", "Flappy"));
  for (int i = 0; i < 6; ++i) {
    discovery_stability::stability_of(*state_).record_device_lost("uuid:flappy", clock);
    discovery_stability::stability_of(*state_).record_device_found("uuid:flappy", clock);
  }
  ASSERT_TRUE(discovery_stability::stability_of(*state_).is_unstable("uuid:flappy"));
  emit_renderer_list(emitter_, state_, clock);
  const auto list = last_list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["discovery_unstable"], true);
  EXPECT_EQ(list[0]["discovery_hint"], "Power-cycle the device and confirm it is on the same network as this computer.");
}

TEST_F(EmissionTest, emptied_registry_sends_an_empty_list) {
  put(*state_, playable_upnp("uuid:gone", "10.0.0.41"));
  emit_renderer_list(emitter_, state_);
  state_->lock().value()->renderers.clear();
  emit_renderer_list(emitter_, state_);
  EXPECT_EQ(last_list(), nlohmann::json::array());
}

TEST_F(EmissionTest, plain_emission_sends_stored_records_unfolded) {
  put(*state_, playable_upnp("uuid:50", "10.0.0.50", "RAAT Hall"));
  put(*state_, make_renderer("raat-50", "10.0.0.50", "Den", "raat"));
  emit_renderers(emitter_, state_);
  const auto list = last_list();
  ASSERT_EQ(list.size(), 2u);
  for (const auto& entry : list) EXPECT_NE(entry["name"], "Network Player (10.0.0.50)");
  EXPECT_EQ(renderer_count(*state_), 2u);
}

}  // namespace
}  // namespace corvane::upnp
