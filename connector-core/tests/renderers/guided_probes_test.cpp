#include "renderers/guided_probes.hpp"

#include <gtest/gtest.h>

#include "state/app_state_lock.hpp"
#include "support/tiny_http_server.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"

namespace corvane::intelligence {
namespace {

std::string http_answer(const std::string& content_type, const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string description(const std::string& avt_control, const std::string& playlist_control = "") {
  std::string text = "<root><device><serviceList>";
  if (!avt_control.empty()) {
    text += "<service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType><controlURL>" +
            avt_control + "</controlURL></service>";
  }
  if (!playlist_control.empty()) {
    text += "<service><serviceType>urn:av-openhome-org:service:Playlist:1</serviceType><controlURL>" +
            playlist_control + "</controlURL></service>";
  }
  return text + "</serviceList></device></root>";
}

TEST(GuidedProbes, ports_merge_preferred_first) {
  EXPECT_EQ(merge_probe_ports({0, 8080, 52000}, SweepOptions{}.upnp_ports),
            (std::vector<std::uint16_t>{8080, 52000, 1400, 38400, 49152, 1401, 60006, 8008, 9080}));
  EXPECT_EQ(merge_probe_ports({}, {5, 5, 0, 6}), (std::vector<std::uint16_t>{5, 6}));
}

TEST(GuidedProbes, control_urls_cut_from_description_text) {
  struct Case {
    std::string xml;
    std::optional<std::string> avt;
    std::optional<std::string> playlist;
  };
  const std::vector<Case> cases = {
      {description("/AVT/ctrl"), "http://10.0.0.5:49152/AVT/ctrl", std::nullopt},
      {description("AVT/ctrl"), "http://10.0.0.5:49152/AVT/ctrl", std::nullopt},
      {description("http://10.0.0.5:1/x"), "http://10.0.0.5:1/x", std::nullopt},
      {description("   "), "http://10.0.0.5:49152/", std::nullopt},
      // An empty element: the closing tag must start after the opening one ends.
      {description(""), std::nullopt, std::nullopt},
      {"urn:schemas-upnp-org:service:AVTransport:1<controlURL></controlURL>", std::nullopt, std::nullopt},
      {description("", "/pl"), std::nullopt, "http://10.0.0.5:49152/pl"},
      {description("/a", "/pl"), "http://10.0.0.5:49152/a", "http://10.0.0.5:49152/pl"},
      {"AVTransport but no service type <controlURL>/x</controlURL>", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_avt_url_from_xml(c.xml, "10.0.0.5", 49152), c.avt) << c.xml;
    EXPECT_EQ(extract_openhome_url_from_xml(c.xml, "10.0.0.5", 49152), c.playlist) << c.xml;
  }
  EXPECT_EQ(make_absolute_url("h", 1, ""), "http://h:1/");
  EXPECT_EQ(make_absolute_url("h", 1, "httpish"), "httpish");
}

TEST(GuidedProbes, sweep_finds_the_device_and_passes_over_urls_naming_another_host) {
  std::string served = description("http://192.0.2.7:80/evil");
  testing::TinyHttpServer device([&](const std::string& path) -> std::optional<std::string> {
    if (path != "/description.xml") return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    return http_answer("text/xml", served);
  });
  ASSERT_TRUE(device.listening());
  SweepOptions options;
  options.upnp_ports = {};
  options.request_limit = std::chrono::milliseconds(500);
  EXPECT_FALSE(probe_upnp_ports("127.0.0.1", {device.port()}, options));
  served = description("/AVTransport/control", "/Playlist/control");
  const auto found = probe_upnp_ports("127.0.0.1", {device.port()}, options);
  ASSERT_TRUE(found);
  const auto base = "http://127.0.0.1:" + std::to_string(device.port());
  EXPECT_EQ(found->first, base + "/AVTransport/control");
  EXPECT_EQ(found->second, base + "/Playlist/control");
  // Not an address: nothing is asked.
  const int asked = device.requests();
  EXPECT_FALSE(probe_upnp_ports("den.local", {device.port()}, options));
  EXPECT_EQ(device.requests(), asked);
}

TEST(GuidedProbes, background_probe_upgrades_a_sood_renderer_the_backend_calls_upnp) {
  testing::TinyHttpServer device([&](const std::string& path) -> std::optional<std::string> {
    if (path.starts_with("/api/devices/match")) {
      return http_answer("application/json", R"({"match":"partial","hints":{"suggested_transport":"upnp"}})");
    }
    if (path == "/description.xml") return http_answer("text/xml", description("/AVTransport/control"));
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  });
  ASSERT_TRUE(device.listening());
  auto state = std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
  renderer::Renderer den;
  den.id = "raat-den";
  den.name = "Den";
  den.ip = "127.0.0.1";
  den.transport_type = "raat";
  den.raat_port = device.port();
  state->lock().value()->renderers.emplace(den.id, den);
  ProbeOptions options;
  options.query.origin = "http://127.0.0.1:" + std::to_string(device.port());
  options.sweep.upnp_ports = {};
  background_intelligence_probe("raat-den", state, options);
  const auto upgraded = state->lock().value()->renderers.at("raat-den");
  EXPECT_EQ(upgraded.control_url, "http://127.0.0.1:" + std::to_string(device.port()) + "/AVTransport/control");
  EXPECT_TRUE(upgraded.can_play);
  EXPECT_EQ(upgraded.transport_type, "raat");
  EXPECT_EQ(upgraded.intelligence_transport, "upnp");

  // Already playable: no query, no probe.
  const int asked = device.requests();
  background_intelligence_probe("raat-den", state, options);
  EXPECT_EQ(device.requests(), asked);
}

}  // namespace
}  // namespace corvane::intelligence
