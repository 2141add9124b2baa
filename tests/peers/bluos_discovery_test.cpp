// BluOS discovery against fake players across a veth pair: a sweep registers the real player
// once and nothing for pages that only look like one; a player gone offline is removed after
// three failed health checks and comes back under the same id. A listed player's volume is
// polled by one monitor, which ends with the player's removal.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime.hpp"
#include "ipc/events.hpp"
#include "peer_process.hpp"
#include "renderers/bluos/bluos_blocking.hpp"
#include "renderers/bluos/bluos_control.hpp"
#include "renderers/bluos/bluos_discovery.hpp"
#include "state/app_state_lock.hpp"
#include "support/netns_sandbox.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "transport/transport_event_delivery.hpp"
#include "transport/transport_runtime.hpp"
#include "transport/volume_monitors.hpp"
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

// What a test's sweeps and health checks run on.
std::shared_ptr<runtime::Runtime> pass_runtime() {
  runtime::Options options;
  options.worker_threads = 1;
  options.name = "bluos-test";
  return std::make_shared<runtime::Runtime>(options);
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
    auto rt = pass_runtime();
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

// Starts the BluOS monitor of each player a sweep adds, as the app's discovery listener does; its
// events go to `volumes`, apart from the renderer lists.
class BluOsMonitorStarter final : public upnp::NoDiscoveryListener {
 public:
  explicit BluOsMonitorStarter(std::shared_ptr<events::RecordingEventEmitter> volumes) : volumes_(std::move(volumes)) {}
  void start_renderer_volume_monitor(const std::shared_ptr<events::CorvaneEventEmitter>&,
                                     const std::shared_ptr<app_state_lock::AppStateLock>& state,
                                     const renderer::Renderer& renderer) override {
    bluesound::start_volume_monitor(renderer.id, renderer.ip, volumes_, state, state->transport());
  }

 private:
  std::shared_ptr<events::RecordingEventEmitter> volumes_;
};

std::vector<int> volumes_sent(const events::RecordingEventEmitter& volumes, const std::string& id) {
  std::vector<int> sent;
  for (const auto& event : volumes.events()) {
    const auto payload = nlohmann::json::parse(event.payload_json);
    if (event.name == "volume-changed" && payload.value("rendererId", "") == id) sent.push_back(payload["volume"]);
  }
  return sent;
}

TEST(BluOsDiscovery, a_listed_player_is_polled_for_its_volume_until_the_health_check_removes_it) {
  testing::NetnsPair pair("bluosvol", {"10.85.0.1/24"}, {"10.85.0.254/24", "10.85.0.2/24"});
  if (!pair.available()) GTEST_SKIP() << "network namespaces need root";
  std::unique_ptr<FakeBluOsPlayerProcess> den;
  const auto start_den = [&] {
    den = std::make_unique<FakeBluOsPlayerProcess>(std::vector<std::string>{"--bind", "10.85.0.2", "--name", "Den"},
                                                   pair.peer().name());
    ASSERT_NE(den->ready_field("port"), "");
  };
  start_den();
  const auto within = [](std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    return done();
  };

  pair.local().run([&] {
    auto rt = pass_runtime();
    auto emitter = std::make_shared<events::RecordingEventEmitter>();
    auto volumes = std::make_shared<events::RecordingEventEmitter>();
    const auto transport = std::make_shared<transport::TransportAreas>(
        transport_events::no_event_roads(), std::make_shared<transport_tasks::TaskRuntime>(),
        transport::TransportAreas::Parts{.bluos = std::make_shared<bluesound::BlockingBluosControl>()});
    auto state = std::make_shared<app_state_lock::AppStateLock>(
        state::AppStateInner{}, corvane::registry::registry_without_listeners(),
        corvane::playback::playback_without_parts(), transport);
    auto& monitors = transport::runtime_of(*state).volume_monitors;
    const auto listener = std::make_shared<BluOsMonitorStarter>(volumes);
    bluesound::DiscoveryTiming timing;
    timing.probe_limit = 500ms;
    const std::string id = "bluesound-10-85-0-2";

    bluesound::probe_new_devices_blocking(*rt, state, emitter, listener, timing);
    ASSERT_TRUE(bluos_registry(*state).contains(id));
    EXPECT_TRUE(within(5s, [&] { return volumes_sent(*volumes, id) == std::vector<int>{25}; }))
        << "the player's first volume was not sent";
    // Another controller turns the player up: the next poll sends the new volume.
    ASSERT_TRUE(bluesound::set_volume_blocking("10.85.0.2", 61));
    EXPECT_TRUE(within(6s, [&] { return volumes_sent(*volumes, id) == std::vector<int>{25, 61}; }));

    den.reset();
    bluesound::HealthFailures failures;
    for (int check = 1; check <= 3; ++check) {
      bluesound::health_check_known_devices_blocking(*rt, state, emitter, failures, timing);
    }
    ASSERT_FALSE(bluos_registry(*state).contains(id));
    EXPECT_TRUE(within(6s, [&] { return !monitors.monitor_active(id); })) << "the removed player is still polled";
    EXPECT_EQ(volumes_sent(*volumes, id), (std::vector<int>{25, 61})) << "an unchanged volume was sent again";

    // Found again, the player has one monitor, which starts by sending what it reads.
    start_den();
    bluesound::probe_new_devices_blocking(*rt, state, emitter, listener, timing);
    EXPECT_TRUE(within(5s, [&] { return volumes_sent(*volumes, id) == std::vector<int>{25, 61, 25}; }));
    EXPECT_EQ(monitors.active_count(), 1u);
    transport->task_runtime().shutdown();
    rt->shutdown();
  });
}

}  // namespace
}  // namespace corvane
