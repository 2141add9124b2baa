#include "discovery/discovery_rules.hpp"

#include <gtest/gtest.h>

#include "registry/raat_code_signing.hpp"

namespace corvane::discovery_logic {
namespace {

renderer::Renderer record(std::string id, std::string ip) {
  renderer::Renderer r;
  r.id = std::move(id);
  r.ip = std::move(ip);
  return r;
}

TEST(MakerAndRoonReady, vendor_tokens_ignore_case_and_properties_can_vouch) {
  EXPECT_TRUE(renderer_is_quentra("Living room", "", "QuEnTrA Audio"));
  EXPECT_FALSE(renderer_is_quentra("Living room", "X1", "Acme"));
  const SoodProperties none;
  EXPECT_TRUE(sood_renderer_is_roon_ready("Den", "M1", "EVERSOLO", none));
  EXPECT_TRUE(sood_renderer_is_roon_ready("Den", "Roon Bridge", "Acme", none));
  EXPECT_FALSE(sood_renderer_is_roon_ready("Den", "M1", "Acme", none));
  EXPECT_TRUE(sood_renderer_is_roon_ready("Den", "M1", "Acme", {{"caps", "x ROON_READY y"}}));
}

TEST(SoodRenderer, port_decides_probed_and_streamer_token_fixes_volume) {
  raat_code_signing::CodeSigningRecords signing;
  const auto without_port =
      build_sood_renderer(signing, "raat-1", "10.0.0.9", "Den", "M1", "Acme", std::nullopt, std::nullopt, false, false, {});
  EXPECT_EQ(without_port.transport_type, "raat");
  EXPECT_FALSE(without_port.raat_probed);
  EXPECT_FALSE(without_port.raat_port.has_value());
  EXPECT_FALSE(without_port.fixed_volume);
  const auto with_port = build_sood_renderer(signing, "raat-2", "10.0.0.9", "Quentra Transport", "", "Quentra",
                                             std::uint16_t{9200}, "Hall", true, true, {});
  EXPECT_TRUE(with_port.raat_probed);
  EXPECT_EQ(with_port.raat_port, std::uint16_t{9200});
  EXPECT_TRUE(with_port.fixed_volume);
  EXPECT_EQ(with_port.custom_name, "Hall");
}

TEST(SsdpRegister, candidate_absorbs_only_a_sood_record_at_its_address) {
  RendererMap map;
  map.emplace("uuid:upnp-1", record("uuid:upnp-1", "10.0.0.1"));
  map.emplace("raat-77", record("raat-77", "10.0.0.2"));
  EXPECT_EQ(decide_ssdp_register(map, record("uuid:new", "10.0.0.2")), "raat-77");
  EXPECT_EQ(decide_ssdp_register(map, record("uuid:new", "10.0.0.1")), std::nullopt);
  EXPECT_EQ(decide_ssdp_register({}, record("uuid:new", "10.0.0.2")), std::nullopt);
}

TEST(SsdpUpgrade, merge_keeps_user_visible_name_and_clears_roon_ready_of_other_makers) {
  auto sood = record("raat-1", "10.0.0.3");
  sood.name = "Study";
  sood.is_roon_ready = true;
  sood.transport_type = "raat";
  auto candidate = record("uuid:abc", "10.0.0.3");
  candidate.name = "Acme Streamer";
  candidate.manufacturer = "Acme";
  candidate.location = "http://10.0.0.3:49152/desc.xml";
  candidate.control_url = "http://10.0.0.3:49152/avt";
  upgrade_sood_with_ssdp(sood, candidate);
  EXPECT_EQ(sood.name, "Study");
  EXPECT_EQ(sood.control_url, candidate.control_url);
  EXPECT_TRUE(sood.can_play);
  EXPECT_EQ(sood.transport_type, "upnp");
  EXPECT_FALSE(sood.is_roon_ready);

  auto maker = record("raat-2", "10.0.0.4");
  maker.name = "raat-2";
  maker.is_roon_ready = true;
  auto maker_candidate = candidate;
  maker_candidate.ip = "10.0.0.4";
  maker_candidate.name = "Quentra One";
  maker_candidate.location = "http://10.0.0.4:49152/desc.xml";
  maker_candidate.control_url = "http://10.0.0.4:49152/avt";
  upgrade_sood_with_ssdp(maker, maker_candidate);
  EXPECT_EQ(maker.name, "Quentra One");
  EXPECT_TRUE(maker.is_roon_ready);
}

TEST(SsdpUpgrade, synthetic_guess_is_dropped_before_the_description_is_applied) {
  auto sood = record("raat-1", "10.0.0.3");
  sood.control_url = "http://10.0.0.3:1400/MediaRenderer/AVTransport/Control";
  sood.can_play = true;
  auto foreign = record("uuid:x", "10.0.0.99");
  foreign.location = "http://10.0.0.99/d.xml";
  foreign.control_url = "http://10.0.0.99/avt";
  upgrade_sood_with_ssdp(sood, foreign);
  EXPECT_TRUE(sood.control_url.empty());
  EXPECT_FALSE(sood.can_play);
}

TEST(Rekey, moves_a_sood_record_to_the_upnp_id_replacing_what_was_there) {
  RendererMap map;
  auto sood = record("raat-1", "10.0.0.3");
  sood.name = "merged";
  map.emplace("raat-1", sood);
  map.emplace("uuid:abc", record("uuid:abc", "10.0.0.3"));
  EXPECT_EQ(rekey_sood_renderer_to_upnp(map, "raat-1", "uuid:abc"), "uuid:abc");
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("uuid:abc").name, "merged");
  EXPECT_EQ(map.at("uuid:abc").id, "uuid:abc");

  EXPECT_EQ(rekey_sood_renderer_to_upnp(map, "uuid:abc", "uuid:other"), "uuid:abc");
  EXPECT_EQ(rekey_sood_renderer_to_upnp(map, "raat-gone", "uuid:z"), "uuid:z");
  EXPECT_EQ(rekey_sood_renderer_to_upnp(map, "", "uuid:z"), "");
  EXPECT_EQ(map.size(), 1u);
}

TEST(FresherDescription, replaces_location_and_endpoints_of_the_same_device_only) {
  auto recorded = record("uuid:den", "10.0.0.3");
  recorded.name = "Den";
  recorded.custom_name = "Study";
  recorded.location = "http://10.0.0.3:49152/d.xml";
  recorded.control_url = "http://10.0.0.3:49152/avt";
  recorded.volume_url = "http://10.0.0.3:49152/rc";
  recorded.icon_url = "http://10.0.0.3:49152/icon.png";
  recorded.resync_delay_ms = 300;
  recorded.can_play = true;
  auto fresh = record("uuid:den", "10.0.0.3");
  fresh.name = "Den Renderer";
  fresh.location = "http://10.0.0.3:50100/d.xml";
  fresh.control_url = "http://10.0.0.3:50100/avt";
  fresh.icon_url = "http://10.0.0.3:50100/icon.png";

  auto adopted = recorded;
  EXPECT_TRUE(adopt_fresher_description(adopted, fresh));
  EXPECT_EQ(adopted.location, fresh.location);
  EXPECT_EQ(adopted.control_url, fresh.control_url);
  EXPECT_EQ(adopted.volume_url, "");  // the old port's is dead and the description names none
  EXPECT_EQ(adopted.icon_url, fresh.icon_url);
  EXPECT_TRUE(adopted.can_play);
  EXPECT_EQ(adopted.name, "Den");
  EXPECT_EQ(adopted.custom_name, "Study");
  EXPECT_EQ(adopted.resync_delay_ms, 300u);

  auto other_device = fresh;
  other_device.id = "uuid:kitchen";
  auto other_address = fresh;
  other_address.ip = "10.0.0.4";
  other_address.location = "http://10.0.0.4:50100/d.xml";
  other_address.control_url = "http://10.0.0.4:50100/avt";
  auto nothing_playable = fresh;
  nothing_playable.control_url = "http://192.0.2.1/avt";
  for (const auto& refused : {other_device, other_address, nothing_playable}) {
    auto unchanged = recorded;
    EXPECT_FALSE(adopt_fresher_description(unchanged, refused)) << refused.id << " " << refused.control_url;
    EXPECT_EQ(unchanged, recorded);
  }
}

TEST(DescriptorControlUrls, description_from_another_address_changes_nothing) {
  auto target = record("uuid:t", "10.0.0.3");
  auto description = record("uuid:t", "10.0.0.4");
  description.location = "http://10.0.0.4/d.xml";
  description.control_url = "http://10.0.0.4/avt";
  const auto before = target;
  EXPECT_FALSE(apply_descriptor_control_urls(target, description));
  EXPECT_EQ(target, before);
}

TEST(DescriptorControlUrls, urls_hosted_elsewhere_are_not_taken_and_playability_follows) {
  auto target = record("uuid:t", "10.0.0.3");
  auto description = record("uuid:t", "10.0.0.3");
  description.control_url = "http://10.0.0.3/avt";  // no location: never taken
  description.volume_url = "http://10.0.0.66/rc";
  description.openhome_playlist_url = "http://10.0.0.3/oh";
  description.manufacturer = "Linn";
  target.manufacturer = "Linn";
  EXPECT_TRUE(apply_descriptor_control_urls(target, description));
  EXPECT_TRUE(target.control_url.empty());
  EXPECT_TRUE(target.volume_url.empty());
  EXPECT_EQ(target.openhome_playlist_url, "http://10.0.0.3/oh");
  EXPECT_TRUE(target.can_play);
  EXPECT_EQ(target.transport_type, "openhome");
}

}  // namespace
}  // namespace corvane::discovery_logic
