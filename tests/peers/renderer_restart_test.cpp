// A real renderer that crashes and comes back on another port, in a network namespace of its
// own: whether the keepalive or a discovery cycle sees it first, the registry ends up with the
// location and control URLs it serves now, not the dead ones it had.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/runtime.hpp"
#include "discovery/description_fetch.hpp"
#include "discovery/discovery_cycle.hpp"
#include "support/renderer_probes_without_raat.hpp"
#include "discovery/keepalive_supervision.hpp"
#include "fake_renderer_process.hpp"
#include "ipc/events.hpp"
#include "state/app_state_lock.hpp"
#include "support/netns_sandbox.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAddress = "10.77.0.2";

std::unique_ptr<FakeRendererProcess> start_renderer() {
  return std::make_unique<FakeRendererProcess>(
      std::vector<std::string>{"--bind", std::string(kAddress), "--name", "Crashing Den", "--udn", "restart-den"});
}

// "http://10.77.0.2:PORT/" of a description location.
std::string base_of(const std::string& location) { return location.substr(0, location.find('/', 7) + 1); }

// The record discovery would register for the location.
renderer::Renderer described(const std::string& location, const std::shared_ptr<app_state_lock::AppStateLock>& state) {
  upnp::DescriptionFetchContext fetch;
  fetch.state = state;
  fetch.services = corvane::testing::renderer_probes_without_raat(raat_code_signing::records_of(*state));
  auto record = upnp::fetch_renderer_description(location, fetch);
  EXPECT_TRUE(record) << record.error().message;
  return record ? *record : renderer::Renderer{};
}

std::optional<renderer::Renderer> registered(app_state_lock::AppStateLock& state, const std::string& id) {
  auto locked = state.lock();
  const auto found = (*locked)->renderers.find(id);
  if (found == (*locked)->renderers.end()) return std::nullopt;
  return found->second;
}

// The record points at the renderer's current port for its description and its control.
void expect_served_by(const std::optional<renderer::Renderer>& record, const std::string& location) {
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->location, location);
  EXPECT_TRUE(record->control_url.starts_with(base_of(location))) << record->control_url;
  EXPECT_TRUE(record->volume_url.starts_with(base_of(location))) << record->volume_url;
  EXPECT_TRUE(record->can_play);
}

TEST(RendererRestart, keepalive_follows_a_renderer_back_on_another_port_before_and_after_removal) {
  testing::NetnsSandbox sandbox("restart-ka", {std::string(kAddress) + "/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  sandbox.run([] {
    auto emitter = std::make_shared<events::RecordingEventEmitter>();
    auto state = std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
    auto renderer = start_renderer();
    const std::string first = renderer->location();
    ASSERT_FALSE(first.empty());
    auto record = described(first, state);
    record.custom_name = "Study";
    (*state->lock())->renderers.emplace(record.id, record);

    upnp::UnicastSearchTiming quick_search;
    quick_search.answer_window = 500ms;
    keepalive::UpnpKeepalive keepalive(emitter, state,
                                       keepalive::network_probes(state, corvane::testing::renderer_probes_without_raat(raat_code_signing::records_of(*state)), quick_search));

    // Killed and back on another port before the keepalive gave up on it.
    renderer->kill_now();
    renderer = start_renderer();
    const std::string second = renderer->location();
    ASSERT_NE(second, first);
    keepalive.run_pass();
    expect_served_by(registered(*state, record.id), second);
    EXPECT_EQ(registered(*state, record.id)->custom_name, "Study");
    EXPECT_EQ(keepalive.failure_count(record.id), 0);

    // Killed for long enough to be removed, then back on yet another port.
    renderer->kill_now();
    for (int pass = 0; pass < 3; ++pass) keepalive.run_pass();
    ASSERT_FALSE(registered(*state, record.id).has_value());
    ASSERT_TRUE(keepalive.holds_removed(record.id));
    renderer = start_renderer();
    const std::string third = renderer->location();
    ASSERT_NE(third, second);
    keepalive.run_pass();
    expect_served_by(registered(*state, record.id), third);
    EXPECT_EQ(registered(*state, record.id)->custom_name, "Study");
  });
}

TEST(RendererRestart, discovery_cycle_replaces_the_dead_location_of_a_registered_renderer) {
  testing::NetnsSandbox sandbox("restart-disc", {"10.77.0.1/24", std::string(kAddress) + "/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  sandbox.run([] {
    runtime::Options options;
    options.worker_threads = 2;
    options.name = "restart-test";
    auto rt = std::make_shared<runtime::Runtime>(options);
    auto emitter = std::make_shared<events::RecordingEventEmitter>();
    auto state = std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
    auto renderer = start_renderer();
    const auto record = described(renderer->location(), state);
    (*state->lock())->renderers.emplace(record.id, record);

    renderer->kill_now();
    renderer = start_renderer();
    const std::string now_at = renderer->location();
    ASSERT_NE(now_at, record.location);

    upnp::DiscoveryContext context{rt, emitter, state, upnp::no_discovery_listener(),
                                   corvane::testing::renderer_probes_without_raat(raat_code_signing::records_of(*state)), {}};
    context.timing.collection_window = 1000ms;
    std::promise<bool> done;
    upnp::run_discovery(context, nullptr, nullptr, upnp::DiscoveryScanProfile::Standard, std::nullopt,
                        [&done](Result<upnp::CycleOutcome> outcome) { done.set_value(outcome.ok()); });
    auto finished = done.get_future();
    ASSERT_EQ(finished.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(finished.get());
    expect_served_by(registered(*state, record.id), now_at);
    (*state->lock())->renderers.clear();
    rt->shutdown();
  });
}

TEST(RendererRestart, alive_announcement_from_the_new_location_is_followed_within_a_second) {
  testing::NetnsSandbox sandbox("restart-notify", {"10.77.0.1/24", std::string(kAddress) + "/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  sandbox.run([] {
    runtime::Options options;
    options.worker_threads = 2;
    options.name = "restart-notify";
    auto rt = std::make_shared<runtime::Runtime>(options);
    auto emitter = std::make_shared<events::RecordingEventEmitter>();
    auto state = std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
    auto renderer = start_renderer();
    const std::string first = renderer->location();
    const std::string id = described(first, state).id;

    // One start-up cycle, then the next one a long way off: only the announcement can tell.
    upnp::DiscoveryContext context{rt, emitter, state, upnp::no_discovery_listener(),
                                   corvane::testing::renderer_probes_without_raat(raat_code_signing::records_of(*state)), {}};
    context.timing.burst_delays = {0ms};
    context.timing.maintenance_interval = 60s;
    context.timing.collection_window = 1000ms;
    upnp::discovery_loop(context);
    const auto located_at = [&](const std::string& location) {
      const auto record = registered(*state, id);
      return record && record->location == location;
    };
    for (int i = 0; i < 100 && !located_at(first); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(located_at(first));

    renderer->kill_now();
    renderer = start_renderer();
    const auto announced = std::chrono::steady_clock::now();
    const std::string second = renderer->location();
    ASSERT_NE(second, first);
    while (!located_at(second) && std::chrono::steady_clock::now() - announced < 5s) std::this_thread::sleep_for(10ms);
    const auto took = std::chrono::steady_clock::now() - announced;
    expect_served_by(registered(*state, id), second);
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    (*state->lock())->renderers.clear();
    rt->shutdown();
  });
}

}  // namespace
}  // namespace corvane
