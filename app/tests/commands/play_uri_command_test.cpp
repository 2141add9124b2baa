// A play_uri refuses a stream on a host that is the renderer itself or its link, whichever road
// it comes by (the page's command, the corvane-transport scheme, the relay), and keeps LAN
// sources and the app's own stream proxy URLs playable on the roads that take them.
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_handler.hpp"
#include "commands/command_bodies.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "playback/playback_areas.hpp"
#include "registry/registry_listener.hpp"
#include "remote/local_transport_http.hpp"
#include "remote/relay_dispatch.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"
#include "transport/transport_areas.hpp"
#include "transport_scheme.hpp"

namespace corvane::app::commands {
namespace {

using nlohmann::json;

constexpr std::uint16_t kOwnProxyPort = 18931;
constexpr const char* kUnknownRenderer = "Renderer nobody not found";

// The answer of one play: the resolved value, or the refusal's text.
struct PlayUriAnswer {
  bool resolved = false;
  json value;
};

class PlayUriRoads : public ::testing::Test {
 protected:
  PlayUriRoads() {
    (*state_->lock())->proxy_port = kOwnProxyPort;
    table_.store_app_handle(state_);
  }

  static json play_args(const std::string& uri) {
    return {{"rendererId", "nobody"}, {"uri", uri},       {"title", "t"},       {"artist", "a"},
            {"album", "b"},           {"formatId", 6},    {"durationSecs", 60}};
  }

  PlayUriAnswer through_page_command(const std::string& uri) {
    PlayUriAnswer answered;
    CommandContext context;
    context.state = state_;
    context.playback = playback_;
    CommandInvocation invocation{"play_uri", play_args(uri), AnswerChannel([&answered](bool resolved, std::string value) {
                                   answered = {resolved, json::parse(value)};
                                 }),
                                 std::move(context)};
    run_command_body(*find_command("play_uri"), invocation);
    return answered;
  }

  PlayUriAnswer through_scheme(const std::string& uri) {
    const transport_scheme::InvocationRunner runner{
        [this](std::string_view body) { return local_transport_http::invoke_from_json_body(table_, body); },
        [](std::string_view) {}};
    const auto response = transport_scheme::answer_invocation(
        json{{"command", "play_uri"}, {"args", play_args(uri)}}.dump(), "corvane-app://localhost", runner);
    const json envelope = json::parse(response.body);
    if (envelope.value("ok", false)) return {true, envelope["result"]};
    return {false, envelope["error"]};
  }

  PlayUriAnswer through_relay(const std::string& uri) {
    zelto_bridge::RelayDispatchWorker worker(
        [this](std::string_view command, const json& args) { return table_.dispatch(command, args); });
    local_core_adapter::LocalCoreHandle library;
    const auto reply = zelto_bridge::handle_transport_command(
        worker, library,
        json{{"type", "transport_command"}, {"command", "play_uri"}, {"correlation_id", "c-1"}, {"args", play_args(uri)}}
            .dump());
    if (!reply) return {false, "no reply"};
    if (reply->value("ok", false)) return {true, (*reply)["result"]};
    return {false, (*reply)["error"]};
  }

  std::shared_ptr<playback::PlaybackAreas> playback_ = corvane::playback::playback_without_parts();
  std::shared_ptr<transport::TransportAreas> transport_ = corvane::transport::transport_without_parts();
  std::shared_ptr<app_state_lock::AppStateLock> state_ = std::make_shared<app_state_lock::AppStateLock>(
      state::AppStateInner{}, corvane::registry::registry_without_listeners(), playback_, transport_);
  local_transport_http::TransportTable table_{local_transport_http::TransportOperations::real(*transport_, *playback_)};
};

std::string host_refusal(const char* host) {
  return std::string("unsupported URI host: ") + host + " is a loopback, link-local or unspecified address";
}

TEST_F(PlayUriRoads, loopback_and_link_local_streams_are_refused_on_every_road_and_the_own_proxy_is_not) {
  struct Case {
    std::string uri;
    // The page's and the scheme's answer: a refusal, or the renderer lookup the play reached.
    std::string answer;
    bool relayed = false;  // the relay takes public https streams only
  };
  const std::string own = std::to_string(kOwnProxyPort);
  const std::string other = std::to_string(kOwnProxyPort + 1);
  const Case cases[] = {
      {"http://127.0.0.1:8080/admin", host_refusal("127.0.0.1")},
      {"http://localhost:" + other + "/x.flac", host_refusal("localhost")},
      {"http://169.254.169.254/latest/meta-data", host_refusal("169.254.169.254")},
      {"http://player.localhost./x.flac", host_refusal("player.localhost")},
      {"http://[::1]:8080/x.flac", host_refusal("::1")},
      {"http://[fe80::1]/x.flac", host_refusal("fe80::1")},
      {"http://0.0.0.0:8080/x.flac", host_refusal("0.0.0.0")},
      {"http://127.1:" + other + "/x.flac", host_refusal("127.0.0.1")},
      {"https://127.0.0.1/x.flac", host_refusal("127.0.0.1")},
      {"http:/127.0.0.1:18081/x.flac", host_refusal("127.0.0.1")},
      {"http:///127.0.0.1:18081/x.flac", host_refusal("127.0.0.1")},
      {"HTTP:/127.0.0.1:18081/x.flac", host_refusal("127.0.0.1")},
      {"hTtP://127.0.0.1:18081/x.flac", host_refusal("127.0.0.1")},
      {"http://0x7f.1./x.flac", host_refusal("127.0.0.1")},
      {"http://2130706433:18081/x.flac", host_refusal("127.0.0.1")},
      {"http://[::ffff:127.0.0.1]:18081/x.flac", host_refusal("::ffff:127.0.0.1")},
      {"http:127.0.0.1:18081/x.flac", "unsupported URI: invalid url: Unsupported number of slashes following scheme"},
      {"http://127.0.0.1:" + own + "/stream/abc/token/1?x=1", kUnknownRenderer},
      {"http:/127.0.0.1:" + own + "/stream/abc", kUnknownRenderer},
      {"http://10.77.5.5:8080/bytes/400.flac", kUnknownRenderer},
      {"hTtP://10.77.5.5:8080/bytes/400.flac", kUnknownRenderer},
      {"https://cdn.example/t.flac", kUnknownRenderer, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const std::pair<const char*, PlayUriAnswer> page_and_scheme[] = {{"page command", through_page_command(c.uri)},
                                                                     {"scheme", through_scheme(c.uri)}};
    for (const auto& [road, answered] : page_and_scheme) {
      EXPECT_FALSE(answered.resolved) << road;
      EXPECT_EQ(answered.value, c.answer) << road;
    }
    const auto relayed = through_relay(c.uri);
    EXPECT_FALSE(relayed.resolved);
    if (c.relayed) {
      EXPECT_EQ(relayed.value, kUnknownRenderer);
    } else {
      EXPECT_TRUE(relayed.value.get<std::string>().starts_with("bridge refused the stream URL: ")) << relayed.value;
    }
  }
}

}  // namespace
}  // namespace corvane::app::commands
