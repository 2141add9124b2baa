// The page's play_uri refuses a stream on a host that is the renderer itself or its link,
// and keeps LAN sources and the app's own stream proxy URLs playable.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_handler.hpp"
#include "commands/command_bodies.hpp"
#include "playback/playback_areas.hpp"
#include "registry/registry_listener.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"
#include "transport/transport_areas.hpp"

namespace corvane::app::commands {
namespace {

struct PlayUriAnswer {
  bool resolved = false;
  nlohmann::json value;
};

TEST(PlayUriCommand, loopback_and_link_local_streams_are_refused_and_the_own_proxy_is_not) {
  constexpr std::uint16_t kOwnProxyPort = 18931;
  const auto playback = corvane::playback::playback_without_parts();
  auto state = std::make_shared<app_state_lock::AppStateLock>(
      state::AppStateInner{}, corvane::registry::registry_without_listeners(), playback,
      corvane::transport::transport_without_parts());
  (*state->lock())->proxy_port = kOwnProxyPort;
  const auto play = [&](const std::string& uri) {
    PlayUriAnswer answered;
    CommandContext context;
    context.state = state;
    context.playback = playback;
    CommandInvocation invocation{"play_uri",
                                 {{"rendererId", "nobody"}, {"uri", uri}, {"title", "t"}, {"artist", "a"},
                                  {"album", "b"}, {"formatId", 6}, {"durationSecs", 60}},
                                 AnswerChannel([&answered](bool resolved, std::string json_value) {
                                   answered = {resolved, nlohmann::json::parse(json_value)};
                                 }),
                                 std::move(context)};
    run_command_body(*find_command("play_uri"), invocation);
    return answered;
  };
  struct Case {
    std::string uri;
    const char* refused_host;  // nothing: it reaches the renderer lookup
  };
  const std::string own = std::to_string(kOwnProxyPort);
  const std::string other = std::to_string(kOwnProxyPort + 1);
  const Case cases[] = {
      {"http://127.0.0.1:8080/admin", "127.0.0.1"},
      {"http://localhost:" + other + "/x.flac", "localhost"},
      {"http://169.254.169.254/latest/meta-data", "169.254.169.254"},
      {"http://player.localhost./x.flac", "player.localhost"},
      {"http://[::1]:8080/x.flac", "::1"},
      {"http://[fe80::1]/x.flac", "fe80::1"},
      {"http://0.0.0.0:8080/x.flac", "0.0.0.0"},
      {"http://127.1:" + other + "/x.flac", "127.0.0.1"},
      {"https://127.0.0.1/x.flac", "127.0.0.1"},
      {"http:/127.0.0.1:18081/x.flac", "127.0.0.1"},
      {"http://0x7f.1./x.flac", "127.0.0.1"},
      {"http://127.0.0.1:" + own + "/stream/abc/token/1?x=1", nullptr},
      {"http://10.77.5.5:8080/bytes/400.flac", nullptr},
      {"https://cdn.example/t.flac", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const auto answered = play(c.uri);
    EXPECT_FALSE(answered.resolved);
    if (c.refused_host != nullptr) {
      EXPECT_EQ(answered.value, std::string("unsupported URI host: ") + c.refused_host +
                                    " is a loopback, link-local or unspecified address");
    } else {
      EXPECT_EQ(answered.value, "Renderer nobody not found");
    }
  }
}

}  // namespace
}  // namespace corvane::app::commands
