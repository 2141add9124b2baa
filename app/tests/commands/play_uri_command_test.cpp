// A play_uri refuses a stream on a host that is the renderer itself or its link, whichever road
// it comes by (the page's command, the corvane-transport scheme, the bridge command, the relay),
// and keeps LAN sources and the app's own stream proxy URLs playable on every one of them.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_handler.hpp"
#include "commands/command_bodies.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_transport_bridge.hpp"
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
    char pattern[] = "/tmp/corvane-play-roads-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) data_ = pattern;
    auto built = platform::shell::Builder("com.quentra.corvane.test").data_dir(data_).build();
    if (built) app_.emplace(std::move(*built));
    // The table outlives the app built here.
    if (app_) app_->handle().manage(std::make_shared<local_transport::TransportBridge>(
                  std::shared_ptr<const local_transport_http::TransportTable>(std::shared_ptr<void>(), &table_)));
  }
  ~PlayUriRoads() override {
    app_.reset();
    if (!data_.empty()) std::filesystem::remove_all(data_);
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

  PlayUriAnswer through_bridge(const std::string& command, const json& args) {
    PlayUriAnswer answered;
    CommandContext context;
    context.state = state_;
    context.playback = playback_;
    context.app = app_->handle();
    CommandInvocation invocation{"local_transport_bridge", json{{"command", command}, {"args", args}},
                                 AnswerChannel([&answered](bool resolved, std::string value) {
                                   answered = {resolved, json::parse(value)};
                                 }),
                                 std::move(context)};
    run_command_body(*find_command("local_transport_bridge"), invocation);
    return answered;
  }

  PlayUriAnswer through_relay(const std::string& command, const json& args) {
    zelto_bridge::RelayDispatchWorker worker(
        [this](std::string_view name, const json& relayed) { return table_.dispatch(name, relayed); });
    local_core_adapter::LocalCoreHandle library;
    const auto reply = zelto_bridge::handle_transport_command(
        worker, library,
        json{{"type", "transport_command"}, {"command", command}, {"correlation_id", "c-1"}, {"args", args}}.dump());
    if (!reply) return {false, "no reply"};
    if (reply->value("ok", false)) return {true, (*reply)["result"]};
    return {false, (*reply)["error"]};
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

  std::shared_ptr<playback::PlaybackAreas> playback_ = corvane::playback::playback_without_parts();
  std::shared_ptr<transport::TransportAreas> transport_ = corvane::transport::transport_without_parts();
  std::shared_ptr<app_state_lock::AppStateLock> state_ = std::make_shared<app_state_lock::AppStateLock>(
      state::AppStateInner{}, corvane::registry::registry_without_listeners(), playback_, transport_);
  local_transport_http::TransportTable table_{local_transport_http::TransportOperations::real(*transport_, *playback_)};
  std::filesystem::path data_;
  std::optional<platform::shell::App> app_;
};

std::string host_refusal(const char* host) {
  return std::string("unsupported URI host: ") + host + " is a loopback, link-local or unspecified address";
}

TEST_F(PlayUriRoads, loopback_and_link_local_streams_are_refused_on_every_road_and_the_own_proxy_is_not) {
  struct Case {
    std::string uri;
    // Every road's answer: a refusal, or the renderer lookup the play reached.
    std::string answer;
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
      {"https://cdn.example/t.flac", kUnknownRenderer},
  };
  ASSERT_TRUE(app_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const std::pair<const char*, PlayUriAnswer> roads[] = {{"page command", through_page_command(c.uri)},
                                                           {"scheme", through_scheme(c.uri)},
                                                           {"bridge", through_bridge("play_uri", play_args(c.uri))},
                                                           {"relay", through_relay("play_uri", play_args(c.uri))}};
    for (const auto& [road, answered] : roads) {
      EXPECT_FALSE(answered.resolved) << road;
      EXPECT_EQ(answered.value, c.answer) << road;
    }
  }
}

// The next track of a gapless queue comes by the bridge and the relay as well; a stream on the
// LAN is the table's to admit there too, while a path that climbs out is refused at the door.
TEST_F(PlayUriRoads, a_next_track_on_the_lan_reaches_the_table_over_the_bridge_and_the_relay) {
  ASSERT_TRUE(app_);
  struct Case {
    std::string uri;
    std::string answer;
  };
  const Case cases[] = {
      {"http://10.77.5.5:8080/bytes/next.flac", kUnknownRenderer},
      {"/music/../etc/hostname", "bridge refused the path: it holds . or .. segments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const json args = {{"rendererId", "nobody"}, {"uri", c.uri}};
    const std::pair<const char*, PlayUriAnswer> roads[] = {{"bridge", through_bridge("set_next_uri", args)},
                                                           {"relay", through_relay("set_next_uri", args)}};
    for (const auto& [road, answered] : roads) {
      EXPECT_FALSE(answered.resolved) << road;
      EXPECT_EQ(answered.value, c.answer) << road;
    }
  }
}

}  // namespace
}  // namespace corvane::app::commands
