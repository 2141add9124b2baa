// BluOS discovery against fake players across a veth pair: a sweep registers the real player
// once and nothing for pages that only look like one; a player gone offline is removed after
// three failed health checks and comes back under the same id.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/runtime.hpp"
#include "ipc/events.hpp"
#include "peer_process.hpp"
#include "renderers/bluos/bluos_discovery.hpp"
#include "state/app_state_lock.hpp"
#include "support/netns_sandbox.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

class FakeBluOsPlayerProcess : public PeerProcess {
 public:
  FakeBluOsPlayerProcess(std::vector<std::string> arguments, const std::string& netns) : PeerProcess("fake-bluos") {
    arguments.insert(arguments.begin(), {FAKE_BLUOS_PLAYER_BINARY, "--log", (directory() / "events.jsonl").string()});
    arguments.insert(arguments.begin(), {"/usr/sbin/ip", "netns", "exec", netns});
    start(std::move(arguments));
  }
};

std::map<std::string, renderer::Renderer> bluos_registry(app_state_lock::AppStateLock& state) {
  std::map<std::string, renderer::Renderer> copy;
  auto locked = state.lock();
  for (const auto& [id, r] : locked.value()->renderers) copy.emplace(id, r);
  return copy;
}

TEST(BluOsDiscovery, sweep_registers_players_and_health_checks_remove_and_restore_them) {
  testing::NetnsPair pair("bluos", {"10.84.0.1/24"},
                          {"10.84.0.254/24", "10.84.0.2/24", "10.84.0.3/24", "10.84.0.4/24", "10.84.0.5/24"});
  if (!pair.available()) GTEST_SKIP() << "network namespaces need root";
  std::unique_ptr<FakeBluOsPlayerProcess> den;
  std::vector<std::unique_ptr<FakeBluOsPlayerProcess>> others;
  const auto start_den = [&] {
    den = std::make_unique<FakeBluOsPlayerProcess>(std::vector<std::string>{"--bind", "10.84.0.2", "--name", "Den"},
                                                   pair.peer().name());
    ASSERT_NE(den->ready_field("port"), "");
  };
  start_den();
  for (const auto& [address, mode] : std::vector<std::pair<std::string, std::string>>{
           {"10.84.0.3", "html"}, {"10.84.0.4", "error500"}, {"10.84.0.5", "hang"}}) {
    others.push_back(std::make_unique<FakeBluOsPlayerProcess>(std::vector<std::string>{"--bind", address, "--mode", mode},
                                                              pair.peer().name()));
  }

  pair.local().run([&] {
    runtime::Options options;
    options.worker_threads = 1;
    options.name = "bluos-test";
    auto rt = std::make_shared<runtime::Runtime>(options);
    auto emitter = std::make_shared<events::RecordingEventEmitter>();
    auto state = std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());

    // Requests given up sooner than the app's 2 s: most of the /24 never answers.
    bluesound::DiscoveryTiming timing;
    timing.probe_limit = 500ms;
    const auto started = std::chrono::steady_clock::now();
    bluesound::probe_new_devices_blocking(*rt, state, emitter, upnp::no_discovery_listener(), timing);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 12s);
    auto renderers = bluos_registry(*state);
    ASSERT_EQ(renderers.size(), 1u);
    const auto& player = renderers.at("bluesound-10-84-0-2");
    EXPECT_EQ(player.name, "Den");
    EXPECT_EQ(player.model, "NODE");
    EXPECT_EQ(player.manufacturer, "Bluesound");
    EXPECT_TRUE(player.can_play);

    // A second sweep does not ask the known player again nor register it twice.
    bluesound::probe_new_devices_blocking(*rt, state, emitter, upnp::no_discovery_listener(), timing);
    EXPECT_EQ(bluos_registry(*state).size(), 1u);

    den.reset();
    bluesound::HealthFailures failures;
    for (int check = 1; check <= 2; ++check) {
      bluesound::health_check_known_devices_blocking(*rt, state, emitter, failures, timing);
      ASSERT_EQ(bluos_registry(*state).size(), 1u) << "check " << check;
      EXPECT_TRUE(bluos_registry(*state).at("bluesound-10-84-0-2").icon_url.empty());
    }
    const auto events_before = emitter->events().size();
    bluesound::health_check_known_devices_blocking(*rt, state, emitter, failures, timing);
    EXPECT_TRUE(bluos_registry(*state).empty());
    ASSERT_EQ(emitter->events().size(), events_before + 1);
    EXPECT_EQ(nlohmann::json::parse(emitter->events().back().payload_json), nlohmann::json::array());

    start_den();
    bluesound::probe_new_devices_blocking(*rt, state, emitter, upnp::no_discovery_listener(), timing);
    EXPECT_TRUE(bluos_registry(*state).contains("bluesound-10-84-0-2"));
    rt->shutdown();
  });
}

}  // namespace
}  // namespace corvane
