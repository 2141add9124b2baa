#include "renderers/upnp/upnp_sood_upgrade.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "state/app_state_lock.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"

namespace corvane::upnp_sood_upgrade {
namespace {

renderer::Renderer record(std::string ip) {
  renderer::Renderer r;
  r.ip = std::move(ip);
  return r;
}

TEST(SoodUpnpUpgrade, candidates_are_raat_endpoints_still_lacking_a_side) {
  std::unordered_map<std::string, renderer::Renderer> renderers;
  renderers["raat-a"] = record("10.0.0.1");  // SOOD only
  auto no_ip = record("");
  renderers["raat-b"] = no_ip;
  auto plain_upnp = record("10.0.0.3");  // lacks a control URL but is no RAAT endpoint
  renderers["uuid:c"] = plain_upnp;
  auto resolved = record("10.0.0.4");
  resolved.location = "http://10.0.0.4:1/d.xml";
  resolved.control_url = "http://10.0.0.4:1/AVT";
  resolved.raat_port = 9200;
  renderers["uuid:d"] = resolved;
  auto synthetic = record("10.0.0.5");
  synthetic.control_url = "http://10.0.0.5:1400/MediaRenderer/AVTransport/Control";
  synthetic.raat_probed = true;
  renderers["raat-e"] = synthetic;
  auto upnp_without_raat = record("10.0.0.6");
  upnp_without_raat.location = "http://10.0.0.6:1/d.xml";
  upnp_without_raat.control_url = "http://10.0.0.6:1/AVT";
  upnp_without_raat.is_roon_ready = true;
  renderers["uuid:f"] = upnp_without_raat;

  auto candidates = collect_sood_upnp_upgrade_candidates(renderers);
  std::sort(candidates.begin(), candidates.end());
  EXPECT_EQ(candidates, (std::vector<Candidate>{{"raat-a", "10.0.0.1"}, {"raat-e", "10.0.0.5"}, {"uuid:f", "10.0.0.6"}}));
  EXPECT_TRUE(collect_sood_upnp_upgrade_candidates({}).empty());
}

TEST(SoodUpnpUpgrade, resolution_at_an_address_looks_at_its_first_renderer_only) {
  auto state = std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
  EXPECT_FALSE(sood_upgrade_resolved_at_ip(state, "10.0.0.7"));
  auto playlist = record("10.0.0.7");
  playlist.openhome_playlist_url = "http://10.0.0.7:1/pl";
  state->lock().value()->renderers.emplace("uuid:g", playlist);
  EXPECT_EQ(sood_upgrade_resolved_at_ip(state, "10.0.0.7"), "uuid:g");
  EXPECT_FALSE(sood_upgrade_resolved_at_ip(state, "10.0.0.70"));
}

TEST(SoodUpnpUpgrade, a_candidate_starts_no_second_task_and_is_not_held_by_a_refused_one) {
  auto state = std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
  state->lock().value()->renderers.emplace("raat-a", record("10.0.0.1"));
  const UpgradeContext context{{state, nullptr, upnp::no_discovery_listener(), {}}, {}};
  const auto in_flight = std::make_shared<UpgradesInFlight>();

  runtime::BackgroundTasks tasks;
  in_flight->keys.insert("raat-a");  // its task from the cycle before still runs
  spawn_maintenance_sood_upnp_upgrades(tasks, in_flight, context);
  EXPECT_EQ(tasks.unjoined_count(), 0u);

  // An owner that is going refuses the task: the candidate stays free for the next cycle.
  in_flight->keys.clear();
  tasks.stop();
  spawn_maintenance_sood_upnp_upgrades(tasks, in_flight, context);
  EXPECT_EQ(tasks.unjoined_count(), 0u);
  EXPECT_TRUE(in_flight->keys.empty());
}

}  // namespace
}  // namespace corvane::upnp_sood_upgrade
