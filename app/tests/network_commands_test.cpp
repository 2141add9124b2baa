#include <stdlib.h>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "advance/active_zone_heal.hpp"
#include "command_handler.hpp"
#include "command_table.hpp"
#include "commands/command_bodies.hpp"
#include "common/ascii.hpp"
#include "local_transport_bridge.hpp"
#include "local_transport_setup.hpp"
#include "platform/shell.hpp"
#include "playback/playback_areas.hpp"
#include "registry/registry_listener.hpp"
#include "remote/local_transport_http.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"
#include "transport/transport_areas.hpp"

namespace corvane::app {
namespace {

TEST(ProbeDeviceIp, takes_a_trimmed_ipv4_literal_only) {
  EXPECT_EQ(commands::manual_probe_address(" 192.168.1.40\n").value(), "192.168.1.40");
  for (const char* typed : {"192.168.1.40:80", "192.168.1.40/x", "host.local", "::1", "1.2.3", "", "10.0.0.1 x"}) {
    EXPECT_FALSE(commands::manual_probe_address(typed)) << typed;
  }
}

TEST(ProbeDeviceIp, addresses_of_this_computer_or_its_link_are_refused) {
  for (const char* typed : {"127.0.0.1", " 127.1.2.3 ", "169.254.10.20", "0.0.0.0"}) {
    const auto refused = commands::manual_probe_address(typed);
    ASSERT_FALSE(refused) << typed;
    EXPECT_EQ(refused.error().message, "Invalid IP address: " + std::string(corvane::ascii::trim(typed)) +
                                           " is a loopback, link-local or unspecified address");
  }
  EXPECT_EQ(commands::manual_probe_address("169.255.0.1").value(), "169.255.0.1");
}

TEST(TransportBridge, renderer_id_comes_from_rendererId_and_only_without_it_from_renderer_id) {
  using nlohmann::json;
  EXPECT_EQ(commands::bridge_renderer_id(json{{"renderer_id", "r"}}), "r");
  EXPECT_EQ(commands::bridge_renderer_id(json{{"rendererId", "a"}, {"renderer_id", "b"}}), "a");
  EXPECT_EQ(commands::bridge_renderer_id(json{{"rendererId", 3}, {"renderer_id", "b"}}), std::nullopt);
  EXPECT_EQ(commands::bridge_renderer_id(json(nullptr)), std::nullopt);
}

TEST(TransportBridge, only_a_renderer_the_registry_does_not_know_feeds_the_back_off) {
  using nlohmann::json;
  struct Case {
    const char* name;
    std::optional<std::string> renderer_id;
    Result<json> outcome;
    std::optional<std::uint64_t> wait_after;
  };
  const Case cases[] = {
      {"unknown renderer", "r", Error("Renderer r not found"), 1000},
      {"renderer named but found", "r", Error("Renderer r did not answer"), 500},
      {"not found without a renderer", "r", Error("Track not found"), 500},
      {"success forgets", "r", json(nullptr), std::nullopt},
      {"no renderer id keeps nothing", std::nullopt, json(nullptr), 500},
  };
  for (const Case& c : cases) {
    active_zone_heal::TransportFailureBackoff backoff;
    backoff.note_failure("r", "play");
    commands::record_bridge_outcome(backoff, c.renderer_id, "play", c.outcome);
    EXPECT_EQ(backoff.backoff_ms("r", "play"), c.wait_after) << c.name;
    EXPECT_EQ(backoff.backoff_ms("r", "pause"), std::nullopt) << c.name << ": counted per command";
  }
}

// A shell built and not run whose bridge runs on a state of its own, as the set-up wires them.
class BridgeApp {
 public:
  BridgeApp() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-bridge-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) data_ = pattern;
    auto built = platform::shell::Builder("com.quentra.corvane.test").data_dir(data_).build();
    if (!built) return;
    app_.emplace(std::move(*built));
    const auto handle = app_->handle();
    handle.manage(state_);
    handle.manage(std::make_shared<local_transport_http::TransportTable>(
        local_transport_http::TransportOperations::real(*transport_, *playback_)));
    local_transport::store_app_handle(handle);
  }
  ~BridgeApp() {
    app_.reset();
    if (!data_.empty()) std::filesystem::remove_all(data_);
  }
  BridgeApp(const BridgeApp&) = delete;
  BridgeApp& operator=(const BridgeApp&) = delete;

  bool built() const { return app_.has_value(); }
  // The command's body as the table runs it; whether it resolved, and its answer.
  std::pair<bool, nlohmann::json> run(const std::string& name, const nlohmann::json& args) const {
    std::pair<bool, nlohmann::json> answered{false, "no answer"};
    CommandContext context;
    context.app = app_->handle();
    context.state = state_;
    context.transport = transport_;
    context.playback = playback_;
    CommandInvocation invocation{name, args, AnswerChannel([&answered](bool resolved, std::string value) {
                                   answered = {resolved, nlohmann::json::parse(value)};
                                 }),
                                 std::move(context)};
    run_command_body(*find_command(name), invocation);
    return answered;
  }
  app_state_lock::AppStateLock& state() const { return *state_; }

 private:
  std::shared_ptr<playback::PlaybackAreas> playback_ = corvane::playback::playback_without_parts();
  std::shared_ptr<transport::TransportAreas> transport_ = corvane::transport::transport_without_parts();
  std::shared_ptr<app_state_lock::AppStateLock> state_ = std::make_shared<app_state_lock::AppStateLock>(
      state::AppStateInner{}, corvane::registry::registry_without_listeners(), playback_, transport_);
  std::filesystem::path data_;
  std::optional<platform::shell::App> app_;
};

// The bridge waits before a volume query for a renderer it found missing; once the page's own
// volume query has found that renderer again, the bridge's next one goes out without a wait.
TEST(TransportBridge, a_volume_query_that_finds_the_renderer_ends_the_bridges_wait_for_it) {
  using nlohmann::json;
  const BridgeApp app;
  ASSERT_TRUE(app.built());
  auto& backoff = app.state().part<active_zone_heal::TransportFailureBackoff>();
  const auto missing = app.run("local_transport_bridge", {{"command", "get_volume"}, {"args", {{"rendererId", "kitchen"}}}});
  ASSERT_FALSE(missing.first);
  EXPECT_EQ(missing.second, "Renderer kitchen not found");
  ASSERT_EQ(backoff.backoff_ms("kitchen", "get_volume"), 500u);
  backoff.note_failure("kitchen", "pause");

  renderer::Renderer kitchen;
  kitchen.id = "kitchen";
  kitchen.name = "Kitchen";
  (*app.state().lock())->renderers.emplace(kitchen.id, kitchen);
  // A renderer without a volume road: the query fails, but it found the renderer.
  (void)app.run("get_volume", {{"rendererId", "kitchen"}});
  EXPECT_EQ(backoff.backoff_ms("kitchen", "get_volume"), std::nullopt);
  EXPECT_EQ(backoff.backoff_ms("kitchen", "pause"), 500u);
}

// Before the set-up has made the bridge or started discovery, a command is refused with what is
// true then: each is still starting.
TEST(NetworkNeighbours, without_bridge_or_discovery_commands_answer_errors_never_success) {
  const auto dispatched = local_transport::dispatch_on_bridge(nullptr, "pause", nlohmann::json::object());
  ASSERT_FALSE(dispatched);
  EXPECT_EQ(dispatched.error().message,
            "the local transport bridge is still starting: pause was not run, try again in a moment");
  const auto probed = commands::probe_with_discovery(nullptr, nullptr, "10.0.0.9");
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().message, "renderer discovery is still starting: 10.0.0.9 was not probed, try again in a moment");
}

}  // namespace
}  // namespace corvane::app
