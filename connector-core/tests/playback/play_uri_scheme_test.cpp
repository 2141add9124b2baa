#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "playback/play_uri.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"

namespace corvane::commands {
namespace {

TEST(PlayUriScheme, only_http_and_https_uris_are_played) {
  struct Case {
    const char* uri;
    const char* refusal;  // empty: passes the check
  };
  const Case cases[] = {
      {"file:///etc/shadow", "unsupported URI scheme: file"},
      {"javascript:alert(1)", "unsupported URI scheme: javascript"},
      {"data:audio/flac;base64,ZkxhQw==", "unsupported URI scheme: data"},
      {"ftp://cdn.example/t.flac", "unsupported URI scheme: ftp"},
      {"FILE:///etc/passwd", "unsupported URI scheme: file"},
      {"/music/t.flac", "unsupported URI: no scheme"},
      {"cdn.example/t.flac", "unsupported URI: no scheme"},
      {"", "unsupported URI: no scheme"},
      {"http://cdn.example/t.flac", ""},
      {"https://cdn.example/t.flac?sig=a b", ""},
      {"HTTPS://cdn.example/t.flac", ""},
  };
  for (const auto& [uri, refusal] : cases) {
    const auto checked = check_play_uri_scheme(uri);
    EXPECT_EQ(checked ? std::string() : checked.error().message, refusal) << uri;
  }
}

TEST(PlayUriScheme, a_refused_uri_never_reaches_the_renderer) {
  std::vector<std::string> sent;
  PlayOptions options;
  options.wire.send = [&](const std::string&, std::string_view, std::string_view action, std::string_view,
                          const play_wire::Cancellation&) -> Result<std::string> {
    sent.emplace_back(action);
    return fail("UPnP error 701");
  };
  options.wire.sleep = [](std::chrono::milliseconds, const play_wire::Cancellation&) { return true; };
  auto state = std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
  renderer::Renderer record;
  record.id = "kitchen";
  record.ip = "192.0.2.10";
  record.control_url = "http://192.0.2.10:1/AVTransport/control";
  (*state->lock())->renderers["kitchen"] = record;
  PlayUriRequest request;
  request.renderer_id = "kitchen";
  request.uri = "file:///etc/shadow";
  const auto played = play_uri(state->playback(), state, request, options);
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error().message, "unsupported URI scheme: file");
  EXPECT_TRUE(sent.empty()) << sent.front();
  EXPECT_FALSE((*state->lock())->active_renderer_id.has_value());
}

}  // namespace
}  // namespace corvane::commands
