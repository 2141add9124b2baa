#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model/transport_kind.hpp"
#include "playback/play_uri.hpp"
#include "playback/playback_areas.hpp"
#include "registry/registry_listener.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"
#include "support/discovery_log_capture.hpp"
#include "transport/transport_areas.hpp"

namespace corvane::commands {
namespace {

// Records the stops the BluOS players are sent; nothing else is expected of them here.
class StopRecordingBluos final : public playback::BluosPlayer {
 public:
  Status bluos_play_url(std::string_view, std::string_view, std::string_view, std::string_view, std::string_view,
                        const std::optional<std::string>&) override {
    return fail("not asked");
  }
  Status bluos_clear_queue(std::string_view) override { return fail("not asked"); }
  Status bluos_stop(std::string_view ip) override {
    stops.emplace_back(ip);
    return {};
  }
  Status bluos_seek(std::string_view, std::uint32_t) override { return fail("not asked"); }
  bool bluos_probe_device(std::string_view) override { return false; }

  std::vector<std::string> stops;
};

// Playing on another renderer (here one the registry does not know, so that the play itself ends
// at once) stops the one that played before by its own road, straight at the URLs its record
// holds.
TEST(PlayUriZoneSwitch, the_previous_renderer_is_stopped_by_its_own_road) {
  constexpr const char* kDenAvt = "http://192.0.2.20:1/AVTransport/control";
  constexpr const char* kDenPlaylist = "http://192.0.2.20:1/Playlist/control";
  struct Case {
    const char* name;
    const char* transport_type;
    const char* control_url;
    const char* playlist_url;
    bool with_bluos;
    std::vector<std::string> den_requests;  // "url action"
    std::vector<std::string> bluos_stops;
  };
  const std::vector<Case> cases = {
      {"upnp", "upnp", kDenAvt, kDenPlaylist, false, {std::string(kDenAvt) + " Stop"}, {}},
      {"playlist only", "openhome", "", kDenPlaylist, false, {std::string(kDenPlaylist) + " Stop"}, {}},
      {"neither url", "upnp", "", "", false, {}, {}},
      {"bluos", "bluesound", kDenAvt, "", true, {}, {"192.0.2.20"}},
      {"bluos without players", "bluesound", kDenAvt, "", false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> den_requests;
    PlayOptions options;
    options.wire.send = [&](const std::string& url, std::string_view, std::string_view action, std::string_view,
                            const play_wire::Cancellation&) -> Result<std::string> {
      if (url.starts_with("http://192.0.2.20")) den_requests.push_back(url + " " + std::string(action));
      return fail("UPnP error 701");
    };
    options.wire.sleep = [](std::chrono::milliseconds, const play_wire::Cancellation&) { return true; };
    const auto bluos = std::make_shared<StopRecordingBluos>();
    playback::PlaybackAreas::Parts parts;
    if (c.with_bluos) parts.bluos = bluos;
    auto state = std::make_shared<app_state_lock::AppStateLock>(
        state::AppStateInner{}, corvane::registry::registry_without_listeners(),
        std::make_shared<playback::PlaybackAreas>(parts), corvane::transport::transport_without_parts());
    renderer::Renderer den;
    den.id = "den";
    den.ip = "192.0.2.20";
    renderer::set_transport_type(den, c.transport_type);
    den.control_url = c.control_url;
    den.openhome_playlist_url = c.playlist_url;
    {
      auto locked = state->lock();
      (*locked)->renderers["den"] = den;
      (*locked)->active_renderer_id = "den";
    }
    PlayUriRequest request;
    request.renderer_id = "kitchen";
    request.uri = "http://cdn.example/t.flac";
    (void)play_uri(state->playback(), state, request, options);
    EXPECT_EQ(den_requests, c.den_requests);
    EXPECT_EQ(bluos->stops, c.bluos_stops);
  }
}

// A player that takes every play and clears its queue.
class PlayingBluos final : public playback::BluosPlayer {
 public:
  Status bluos_play_url(std::string_view, std::string_view uri, std::string_view, std::string_view, std::string_view,
                        const std::optional<std::string>&) override {
    played.emplace_back(uri);
    return {};
  }
  Status bluos_clear_queue(std::string_view) override { return {}; }
  Status bluos_stop(std::string_view) override { return {}; }
  Status bluos_seek(std::string_view, std::uint32_t) override { return fail("not asked"); }
  bool bluos_probe_device(std::string_view) override { return false; }

  std::vector<std::string> played;
};

// A BluOS play logs who it goes to and that the player fetches the URI itself, with the URI's
// secrets out of the log.
TEST(PlayUriBluos, the_play_logs_its_direct_road_without_the_uri_secrets) {
  const auto text_log = discovery_test::watch_text_log();
  const auto bluos = std::make_shared<PlayingBluos>();
  playback::PlaybackAreas::Parts parts;
  parts.bluos = bluos;
  auto state = std::make_shared<app_state_lock::AppStateLock>(
      state::AppStateInner{}, corvane::registry::registry_without_listeners(),
      std::make_shared<playback::PlaybackAreas>(parts), corvane::transport::transport_without_parts());
  renderer::Renderer node;
  node.id = "bluos:node";
  node.name = "Node";
  node.ip = "192.0.2.30";
  renderer::set_transport_type(node, "bluesound");
  {
    auto locked = state->lock();
    (*locked)->renderers[node.id] = node;
    (*locked)->proxy_port = 47123;
  }
  PlayOptions options;
  options.wire.sleep = [](std::chrono::milliseconds, const play_wire::Cancellation&) { return true; };
  PlayUriRequest request;
  request.renderer_id = node.id;
  request.uri = "https://cdn.example/t.flac?token=s3cr3t";
  ASSERT_TRUE(play_uri(state->playback(), state, request, options));
  EXPECT_EQ(bluos->played, std::vector<std::string>{request.uri}) << "the URI goes to the player unchanged";

  const auto lines = text_log.lines_with("[BS:DIAG]");
  std::string joined;
  for (const auto& line : lines) joined += line + "\n";
  EXPECT_NE(joined.find("renderer_id='bluos:node'  renderer_name='Node'  ip=192.0.2.30  proxy_port=47123  "
                        "FORCE_DIRECT=true"),
            std::string::npos)
      << joined;
  EXPECT_NE(joined.find("URL_TYPE=FORCE_DIRECT"), std::string::npos) << joined;
  EXPECT_NE(joined.find("original_uri prefix: https://cdn.example/t.flac?token="), std::string::npos) << joined;
  EXPECT_NE(joined.find("effective_url prefix: "), std::string::npos) << joined;
  EXPECT_EQ(joined.find("s3cr3t"), std::string::npos) << joined;
  EXPECT_EQ(text_log.lines_with("Bluesound queue cleared for 'Node'").size(), 1u);
}

}  // namespace
}  // namespace corvane::commands
