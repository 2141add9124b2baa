#include "upnp/openhome_services.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/renderer.hpp"

namespace corvane::oh_detect {
namespace {

TEST(OhDetect, classifies_service_types_by_first_matching_kind) {
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
      {"urn:av-openhome-org:service:Playlist:1", "Playlist"},
      {"URN:AV-OPENHOME-ORG:SERVICE:PLAYLIST:1", "Playlist"},
      {"urn:av-openhome-org:service:PlaylistManager:1", "Playlist"},
      {"urn:av-openhome-org:service:Product:2", "Product"},
      {"urn:av-openhome-org:service:Volume:4", "Volume"},
      {"urn:av-openhome-org:service:Info:1", "Info"},
      {"urn:av-openhome-org:service:Time:1", "Time"},
      {"urn:av-openhome-org:service:Transport:1", "Transport"},
      {"urn:av-openhome-org:service:Radio:1", std::nullopt},
      {"urn:av-openhome-org:service:Credentials:1", std::nullopt},
      {"urn:schemas-upnp-org:service:AVTransport:1", std::nullopt},
  };
  for (const auto& [type, expected] : cases) EXPECT_EQ(classify_openhome_service(type), expected) << type;
}

TEST(OhDetect, first_service_with_non_blank_control_url_fills_each_slot) {
  const auto detected = build_openhome_services({
      {"urn:av-openhome-org:service:Playlist:1", "   ", "/ev0"},
      {"urn:av-openhome-org:service:Playlist:1", "/pl1", "/ev1"},
      {"urn:av-openhome-org:service:Playlist:1", "/pl2", "/ev2"},
      {"urn:av-openhome-org:service:Volume:1", " /vol ", "/ev3"},
      {"urn:av-openhome-org:service:Radio:1", "/radio", "/ev4"},
  });
  ASSERT_TRUE(detected.playlist);
  EXPECT_EQ(detected.playlist->control_url, "/pl1");
  EXPECT_EQ(detected.playlist->event_sub_url, "/ev1");
  ASSERT_TRUE(detected.volume);
  EXPECT_EQ(detected.volume->control_url, " /vol ");  // kept untrimmed
  EXPECT_FALSE(detected.product);
  EXPECT_EQ(other_service_labels(detected), (std::vector<std::string_view>{"Volume"}));
  EXPECT_EQ(build_openhome_services({}), OpenHomeServicesDetected{});
}

OpenHomeServicesDetected with_playlist(std::string url) {
  OpenHomeServicesDetected detected;
  detected.playlist = OpenHomeServiceEndpoint{"urn:av-openhome-org:service:Playlist:1", std::move(url), "/ev"};
  return detected;
}

TEST(OhDetect, applying_product_only_record_leaves_playback_alone) {
  renderer::Renderer renderer;
  renderer.control_url = "http://10.0.0.2/avt";
  renderer.oh_playlist_detected = "stale";
  OpenHomeServicesDetected detected;
  detected.product = OpenHomeServiceEndpoint{"urn:av-openhome-org:service:Product:1", "/product", "/ev"};
  apply_openhome_detection(renderer, detected);
  EXPECT_EQ(renderer.oh_services, detected);
  EXPECT_EQ(renderer.oh_playlist_detected, "");
  EXPECT_EQ(renderer.transport_type, "upnp");
  EXPECT_EQ(renderer.openhome_playlist_url, "");
}

TEST(OhDetect, playlist_switches_transport_only_without_avtransport_or_for_linn) {
  renderer::Renderer upnp_renderer;
  upnp_renderer.control_url = "http://10.0.0.2/avt";
  upnp_renderer.manufacturer = "Acme";
  apply_openhome_detection(upnp_renderer, with_playlist("/pl"));
  EXPECT_EQ(upnp_renderer.oh_playlist_detected, "/pl");
  EXPECT_EQ(upnp_renderer.openhome_playlist_url, "");
  EXPECT_EQ(upnp_renderer.transport_type, "upnp");

  auto linn = upnp_renderer;
  linn.oh_services.reset();
  linn.manufacturer = "Linn Products Ltd";
  apply_openhome_detection(linn, with_playlist("/pl"));
  EXPECT_EQ(linn.openhome_playlist_url, "/pl");
  EXPECT_EQ(linn.transport_type, "openhome");

  renderer::Renderer raat;
  raat.transport_type = "raat";
  apply_openhome_detection(raat, with_playlist("/pl"));
  EXPECT_EQ(raat.openhome_playlist_url, "/pl");
  EXPECT_EQ(raat.transport_type, "raat");

  renderer::Renderer untouched;
  apply_openhome_detection(untouched, {});
  EXPECT_EQ(untouched, renderer::Renderer{});
}

TEST(OhDetect, merge_keeps_earlier_findings_and_existing_playlist_url) {
  renderer::Renderer existing;
  apply_openhome_detection(existing, with_playlist("/old"));
  ASSERT_EQ(existing.openhome_playlist_url, "/old");

  const auto before = existing;
  merge_openhome_detection(existing, renderer::Renderer{});
  EXPECT_EQ(existing, before);

  renderer::Renderer incoming;
  apply_openhome_detection(incoming, with_playlist("/new"));
  merge_openhome_detection(existing, incoming);
  EXPECT_EQ(existing.oh_playlist_detected, "/new");
  EXPECT_EQ(existing.openhome_playlist_url, "/old");
  EXPECT_EQ(existing.oh_services, incoming.oh_services);

  renderer::Renderer raat;
  raat.transport_type = "raat";
  merge_openhome_detection(raat, incoming);
  EXPECT_EQ(raat.transport_type, "raat");
  EXPECT_EQ(raat.openhome_playlist_url, "/new");
}

TEST(OhDetect, json_lists_present_slots_in_slot_order) {
  OpenHomeServicesDetected detected;
  detected.info = OpenHomeServiceEndpoint{"i", "c", "e"};
  detected.volume = OpenHomeServiceEndpoint{"v", "c", "e"};
  EXPECT_EQ(to_json(detected).dump(),
            R"({"volume":{"service_type":"v","control_url":"c","event_sub_url":"e"},)"
            R"("info":{"service_type":"i","control_url":"c","event_sub_url":"e"}})");
}

}  // namespace
}  // namespace corvane::oh_detect
