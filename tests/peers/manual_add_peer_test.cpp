// Adding a renderer by address, and the UPnP upgrade of renderers seen by SOOD, against fake
// endpoints and renderers on addresses of one namespace: each road of the manual ladder
// registers and pins its device, hostile text is refused before any probe, and a SOOD record
// whose device also speaks UPnP becomes one entry under the UPnP id with the old key aliased.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/renderer_probes_without_raat.hpp"
#include "discovery/discovery_rules.hpp"
#include "fake_renderer_process.hpp"
#include "fake_sood_endpoint_process.hpp"
#include "ipc/events.hpp"
#include "renderers/upnp/manual_add.hpp"
#include "renderers/upnp/upnp_sood_upgrade.hpp"
#include "state/app_state_lock.hpp"
#include "state/device_files.hpp"
#include "support/netns_sandbox.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

std::map<std::string, renderer::Renderer> manual_registry(app_state_lock::AppStateLock& state) {
  std::map<std::string, renderer::Renderer> copy;
  auto locked = state.lock();
  for (const auto& [id, r] : locked.value()->renderers) copy.emplace(id, r);
  return copy;
}

std::string keys_of(const std::map<std::string, renderer::Renderer>& renderers) {
  std::string keys;
  for (const auto& [id, r] : renderers) keys += id + " ";
  return keys;
}

class TempFolder {
 public:
  TempFolder() {
    path_ = std::filesystem::temp_directory_path() /
            ("corvane-manual-add-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

upnp::ManualAddOptions quick_options(const std::filesystem::path& pinned, const app_state_lock::AppStateLock& state) {
  upnp::ManualAddOptions options;
  options.services = corvane::testing::renderer_probes_without_raat(raat_code_signing::records_of(state));
  options.sood_window = 500ms;
  options.search.answer_window = 600ms;
  options.pinned_directory = pinned;
  return options;
}

TEST(ManualAdd, each_road_registers_and_pins_its_device_and_hostile_text_is_refused) {
  testing::NetnsSandbox sandbox("manual", {"10.86.0.1/24", "10.86.0.2/24", "10.86.0.3/24", "10.86.0.4/24",
                                           "10.86.0.5/24", "10.86.0.9/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  sandbox.run([] {
    TempFolder pinned;
    FakeSoodEndpointProcess roon({"--bind", "10.86.0.2", "--name", "Study", "--unique-id", "study-1"});
    FakeRendererProcess kitchen({"--bind", "10.86.0.3", "--name", "Kitchen", "--udn", "manual-kitchen"});
    FakeRendererProcess porch({"--bind", "10.86.0.4", "--no-ssdp", "--http-port", "49152", "--name", "Porch", "--udn",
                               "manual-porch"});
    FakeSoodEndpointProcess silent({"--bind", "10.86.0.5", "--sood", "silent", "--raat-port", "9102"});
    ASSERT_NE(roon.raat_port(), 0);
    ASSERT_NE(kitchen.location(), "");
    ASSERT_NE(porch.location(), "");
    ASSERT_EQ(silent.raat_port(), 9102);

    auto emitter = std::make_shared<events::RecordingEventEmitter>();
    auto state = std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
    const auto options = quick_options(pinned.path(), *state);

    EXPECT_EQ(upnp::probe_device_ip(emitter, state, "10.86.0.2", options).value(), "Study");
    EXPECT_EQ(upnp::probe_device_ip(emitter, state, "10.86.0.3", options).value(), "Kitchen");
    EXPECT_EQ(upnp::probe_device_ip(emitter, state, "10.86.0.4", options).value(), "Porch");
    EXPECT_EQ(upnp::probe_device_ip(emitter, state, "10.86.0.5", options).value(), "Network Player (10.86.0.5)");

    auto renderers = manual_registry(*state);
    ASSERT_EQ(renderers.size(), 4u);
    for (const auto& id : {"raat-study-1", "manual-kitchen", "manual-porch", "raat-10-86-0-5"}) {
      ASSERT_TRUE(renderers.contains(id)) << id << " among " << keys_of(renderers);
    }
    const auto& study = renderers.at("raat-study-1");
    EXPECT_EQ(study.transport_type, "raat");
    EXPECT_EQ(study.raat_port, roon.raat_port());
    EXPECT_TRUE(study.can_play);
    EXPECT_EQ(renderers.at("manual-kitchen").ip, "10.86.0.3");
    EXPECT_FALSE(renderers.at("manual-kitchen").control_url.empty());
    EXPECT_EQ(renderers.at("manual-porch").location, "http://10.86.0.4:49152/description.xml");
    const auto& tcp_found = renderers.at("raat-10-86-0-5");
    EXPECT_EQ(tcp_found.raat_port, 9102);
    EXPECT_TRUE(tcp_found.raat_probed);
    EXPECT_EQ(state::load_pinned_ips(pinned.path()),
              (std::vector<std::string>{"10.86.0.2", "10.86.0.3", "10.86.0.4", "10.86.0.5"}));

    // The same device again: the entry stays, the answer is its name, the pin is not doubled.
    EXPECT_EQ(upnp::probe_device_ip(emitter, state, "10.86.0.2", options).value(), "Study");
    EXPECT_EQ(manual_registry(*state).size(), 4u);
    EXPECT_EQ(state::load_pinned_ips(pinned.path()).size(), 4u);

    const auto nothing = upnp::probe_device_ip(emitter, state, "10.86.0.9", options);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().message,
              "No device found at 10.86.0.9. Verify the IP address and ensure the device is powered on.");

    const auto queries_before = roon.events("sood_query").size();
    for (const std::string hostile : {"10.86.0.2/x", "a@b", "10.86.0.2:1", " 10.86.0.2", "h:1", ""}) {
      const auto refused = upnp::probe_device_ip(emitter, state, hostile, options);
      ASSERT_FALSE(refused) << hostile;
      EXPECT_EQ(refused.error().message, "Invalid IP address: " + hostile);
    }
    EXPECT_EQ(roon.events("sood_query").size(), queries_before);
    EXPECT_EQ(manual_registry(*state).size(), 4u);
    EXPECT_EQ(state::load_pinned_ips(pinned.path()).size(), 4u);
  });
}

TEST(SoodUpnpUpgradePeer, a_sood_record_moves_to_its_upnp_id_once_by_msearch_or_descriptor_probe) {
  testing::NetnsSandbox sandbox("soodup", {"10.87.0.1/24", "10.87.0.2/24", "10.87.0.3/24", "10.87.0.4/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  sandbox.run([] {
    // Answers M-SEARCH (description on an ephemeral port no candidate covers).
    FakeRendererProcess den({"--bind", "10.87.0.2", "--name", "Den", "--udn", "up-den"});
    // Silent on SSDP; its description sits on its RAAT port, the first candidate.
    FakeRendererProcess hall({"--bind", "10.87.0.3", "--no-ssdp", "--http-port", "52111", "--name", "Hall", "--udn",
                              "up-hall"});
    ASSERT_NE(den.location(), "");
    ASSERT_NE(hall.location(), "");
    auto emitter = std::make_shared<events::RecordingEventEmitter>();
    auto state = std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
    {
      auto locked = state->lock();
      auto& renderers = locked.value()->renderers;
      renderers["raat-den"] = discovery_logic::build_sood_renderer(*raat_code_signing::records_of(*state), "raat-den", "10.87.0.2", "Den", "", "", 9200,
                                                                   std::nullopt, true, true, {});
      renderers["raat-hall"] = discovery_logic::build_sood_renderer(*raat_code_signing::records_of(*state), "raat-hall", "10.87.0.3", "Hall", "", "", 52111,
                                                                    std::nullopt, true, true, {});
      renderers["raat-gone"] = discovery_logic::build_sood_renderer(*raat_code_signing::records_of(*state), "raat-gone", "10.87.0.4", "Gone", "", "", 9200,
                                                                    std::nullopt, true, true, {});
    }
    upnp_sood_upgrade::UpgradeContext context{{state, emitter, upnp::no_discovery_listener(), corvane::testing::renderer_probes_without_raat(raat_code_signing::records_of(*state))}, {}};
    context.search.answer_window = 600ms;
    upnp_sood_upgrade::maintenance_sood_upnp_upgrade_one(context, "raat-den", "10.87.0.2");
    upnp_sood_upgrade::maintenance_sood_upnp_upgrade_one(context, "raat-hall", "10.87.0.3");
    upnp_sood_upgrade::maintenance_sood_upnp_upgrade_one(context, "raat-gone", "10.87.0.4");

    auto renderers = manual_registry(*state);
    EXPECT_EQ(renderers.size(), 3u);
    ASSERT_TRUE(renderers.contains("up-den")) << keys_of(renderers);
    ASSERT_TRUE(renderers.contains("up-hall")) << keys_of(renderers);
    EXPECT_TRUE(renderers.contains("raat-gone"));
    const auto& upgraded = renderers.at("up-den");
    EXPECT_EQ(upgraded.location, den.location());
    EXPECT_FALSE(upgraded.control_url.empty());
    EXPECT_EQ(upgraded.raat_port, 9200);
    EXPECT_TRUE(upgraded.can_play);
    EXPECT_EQ(renderers.at("up-hall").location, "http://10.87.0.3:52111/description.xml");
    {
      auto locked = state->lock();
      const auto& aliases = locked.value()->renderer_aliases;
      EXPECT_EQ(aliases.at("raat-den"), "up-den");
      EXPECT_EQ(aliases.at("raat-hall"), "up-hall");
    }
    // Nothing left to upgrade but the silent address.
    auto locked = state->lock();
    EXPECT_EQ(upnp_sood_upgrade::collect_sood_upnp_upgrade_candidates(locked.value()->renderers),
              (std::vector<upnp_sood_upgrade::Candidate>{{"raat-gone", "10.87.0.4"}}));
  });
}

}  // namespace
}  // namespace corvane
