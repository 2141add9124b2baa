#include "model/renderer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace corvane::renderer {
namespace {

using nlohmann::ordered_json;
using renderer_capabilities::network_dsd_ladder::NetworkDsdRung;

std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

Renderer fully_populated() {
  Renderer r;
  r.id = "uuid:1";
  r.name = "Living room";
  r.location = "http://10.0.0.5:49152/description.xml";
  r.control_url = "http://10.0.0.5/avt";
  r.volume_url = "http://10.0.0.5/rc";
  r.cm_url = "http://10.0.0.5/cm";
  r.ip = "10.0.0.5";
  r.model = "M";
  r.manufacturer = "Maker";
  r.transport_type = "openhome";
  r.openhome_playlist_url = "http://10.0.0.5/pl";
  r.oh_services = oh_detect::OpenHomeServicesDetected{};
  r.oh_services->playlist = oh_detect::OpenHomeServiceEndpoint{
      "urn:av-openhome-org:service:Playlist:1", "/pl", "/pl/event"};
  r.oh_playlist_detected = "http://10.0.0.5/pl";
  r.quentra_ipc_port = 7000;
  r.raat_port = 9200;
  r.raat_probed = true;
  r.is_roon_ready = true;
  r.uses_stop_for_pause = true;
  r.sink_protocols = {"http-get:*:audio/flac:*"};
  r.caps = renderer_capabilities::RendererCapabilities{};
  r.can_play = true;
  r.fixed_volume = true;
  r.icon_url = "http://10.0.0.5/icon.png";
  r.custom_name = "Den";
  r.audio_device_id = "42";
  r.resync_delay_ms = 250;
  r.gapless_enabled = false;
  r.avt_supports_set_next = true;
  r.network_dsd_rung = NetworkDsdRung::PcmConverted;
  r.intelligence_match = "certified";
  r.intelligence_transport = "upnp_avt";
  r.discovery_unstable = true;
  r.discovery_failure_kind = "timeout";
  r.discovery_hint = "check the network";
  r.picker_selectable = false;
  r.picker_disabled_reason = "offline";
  return r;
}

TEST(RendererJson, fully_populated_record_writes_all_36_keys_in_declared_order) {
  const ordered_json json = to_json(fully_populated());
  const std::vector<std::string> expected = {"id",
                                             "name",
                                             "location",
                                             "control_url",
                                             "volume_url",
                                             "cm_url",
                                             "ip",
                                             "model",
                                             "manufacturer",
                                             "transport_type",
                                             "openhome_playlist_url",
                                             "oh_services",
                                             "oh_playlist_detected",
                                             "quentra_ipc_port",
                                             "raat_port",
                                             "raat_probed",
                                             "is_roon_ready",
                                             "uses_stop_for_pause",
                                             "sink_protocols",
                                             "caps",
                                             "can_play",
                                             "fixed_volume",
                                             "icon_url",
                                             "custom_name",
                                             "audio_device_id",
                                             "resync_delay_ms",
                                             "gapless_enabled",
                                             "avt_supports_set_next",
                                             "network_dsd_rung",
                                             "intelligence_match",
                                             "intelligence_transport",
                                             "discovery_unstable",
                                             "discovery_failure_kind",
                                             "discovery_hint",
                                             "picker_selectable",
                                             "picker_disabled_reason"};
  EXPECT_EQ(keys_of(json), expected);
  EXPECT_EQ(json["network_dsd_rung"], "pcm_converted");
  EXPECT_EQ(json["raat_port"], 9200);
  EXPECT_EQ(json["audio_device_id"], "42");
  EXPECT_TRUE(json["caps"].is_object());
  // The compact text carries the same order.
  EXPECT_EQ(to_json_text(fully_populated()), json.dump());
}

TEST(RendererJson, defaulted_record_writes_24_keys_with_defaults) {
  const ordered_json json = to_json(Renderer{});
  const std::vector<std::string> expected = {"id",
                                             "name",
                                             "location",
                                             "control_url",
                                             "volume_url",
                                             "cm_url",
                                             "ip",
                                             "model",
                                             "manufacturer",
                                             "transport_type",
                                             "openhome_playlist_url",
                                             "raat_probed",
                                             "is_roon_ready",
                                             "uses_stop_for_pause",
                                             "sink_protocols",
                                             "caps",
                                             "can_play",
                                             "fixed_volume",
                                             "icon_url",
                                             "resync_delay_ms",
                                             "gapless_enabled",
                                             "avt_supports_set_next",
                                             "discovery_unstable",
                                             "picker_selectable"};
  EXPECT_EQ(keys_of(json), expected);
  EXPECT_EQ(json["transport_type"], "upnp");
  EXPECT_EQ(json["sink_protocols"], ordered_json::array());
  EXPECT_TRUE(json["caps"].is_null());
  EXPECT_EQ(json["resync_delay_ms"], 0);
  EXPECT_EQ(json["gapless_enabled"], true);
  EXPECT_EQ(json["picker_selectable"], true);
  EXPECT_EQ(json["can_play"], false);
}

TEST(RendererJson, optional_keys_appear_exactly_when_present) {
  Renderer r;
  r.raat_port = 9200;
  r.network_dsd_rung = NetworkDsdRung::DopWav;
  const ordered_json json = to_json(r);
  EXPECT_EQ(json["raat_port"], 9200);
  EXPECT_FALSE(json.contains("quentra_ipc_port"));
  EXPECT_EQ(json["network_dsd_rung"], "dop_wav");
  EXPECT_FALSE(json.contains("oh_services"));
  EXPECT_FALSE(json.contains("audio_device_id"));
  EXPECT_FALSE(json.contains("oh_playlist_detected"));

  r.oh_services = oh_detect::OpenHomeServicesDetected{};
  EXPECT_EQ(to_json(r)["oh_services"], ordered_json::object());
}

TEST(RendererJson, unserialised_fields_leave_the_json_unchanged) {
  Renderer r = fully_populated();
  const std::string before = to_json_text(r);
  r.last_uri = "http://proxy/stream/1";
  r.last_uri_metadata = "<DIDL-Lite/>";
  r.queued_next_uri = "http://proxy/stream/2";
  r.queued_next_source_uri = "/music/b.flac";
  r.queued_next_title = "B";
  r.queued_next_text_a = "artist";
  r.queued_next_text_b = "album";
  r.queued_next_number_a = 3;
  r.queued_next_number_b = 200;
  r.queued_next_text_c = "http://art";
  r.last_successful_strategy = "{\"kind\":\"direct\"}";
  EXPECT_EQ(to_json_text(r), before);
}

TEST(RendererJson, nested_records_keep_their_own_key_order) {
  Renderer r;
  r.oh_services = oh_detect::OpenHomeServicesDetected{};
  r.oh_services->info = oh_detect::OpenHomeServiceEndpoint{"i", "/i", "/ie"};
  r.oh_services->volume = oh_detect::OpenHomeServiceEndpoint{"v", "/v", "/ve"};
  renderer_capabilities::RendererCapability flac;
  flac.raw = "http-get:*:audio/flac:*";
  flac.mime = "audio/flac";
  r.caps = renderer_capabilities::RendererCapabilities{{flac}, {"audio/flac"}, {}, false};

  const ordered_json json = to_json(r);
  EXPECT_EQ(keys_of(json["oh_services"]), (std::vector<std::string>{"volume", "info"}));
  EXPECT_EQ(keys_of(json["oh_services"]["volume"]),
            (std::vector<std::string>{"service_type", "control_url", "event_sub_url"}));
  EXPECT_EQ(keys_of(json["caps"]),
            (std::vector<std::string>{"entries", "mime_types", "dlna_profiles",
                                      "advertises_native_dsd"}));
  EXPECT_EQ(keys_of(json["caps"]["entries"][0]),
            (std::vector<std::string>{"raw", "protocol", "network", "mime", "dlna_pn", "dlna_flags",
                                      "rate", "channels", "bits_per_sample"}));
  EXPECT_TRUE(json["caps"]["entries"][0]["rate"].is_null());
}

TEST(RendererJson, invalid_utf8_from_a_device_does_not_fail_the_list) {
  Renderer r;
  r.name = std::string("Bad \xff name");
  const std::string text = to_json_text(std::vector<Renderer>{r, Renderer{}});
  const auto parsed = nlohmann::json::parse(text);
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0]["name"], "Bad \xEF\xBF\xBD name");
}

TEST(Renderer, copy_is_deep_and_equal) {
  const Renderer original = fully_populated();
  Renderer copy = original;
  EXPECT_EQ(copy, original);
  copy.oh_services->playlist->control_url = "/changed";
  copy.sink_protocols.push_back("x");
  EXPECT_EQ(original.oh_services->playlist->control_url, "/pl");
  EXPECT_EQ(original.sink_protocols.size(), 1u);
  EXPECT_NE(copy, original);
}

}  // namespace
}  // namespace corvane::renderer
