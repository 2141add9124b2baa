#include "discovery/keepalive_supervision.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "state/app_state_lock.hpp"
#include "support/discovery_log_capture.hpp"
#include "discovery/discovery_stability.hpp"
#include "ipc/events.hpp"
#include "discovery/keepalive.hpp"

namespace corvane::keepalive {
namespace {

using namespace std::chrono_literals;

renderer::Renderer make_renderer(const std::string& id, const std::string& ip, const std::string& transport,
                                 const std::string& name, const std::string& manufacturer = "Acme") {
  renderer::Renderer record;
  record.id = id;
  record.name = name;
  record.ip = ip;
  record.location = "http://" + ip + ":49152/description.xml";
  record.manufacturer = manufacturer;
  record.model = "Model 1";
  record.transport_type = transport;
  return record;
}

// Devices answer when their location or address is in the sets; every probe is counted.
struct FakeNetwork {
  std::set<std::string> answering_locations;
  std::set<std::string> rescue_ips;
  std::set<std::string> http_ips;
  std::set<std::string> sood_ips;
  std::map<std::string, int> probes_of;

  SupervisionProbes probes() {
    SupervisionProbes probes;
    probes.location_answers = [this](const std::string& location) {
      ++probes_of[location];
      return answering_locations.contains(location);
    };
    probes.unicast_rescue = [this](const std::string& ip) {
      ++probes_of[ip];
      return rescue_ips.contains(ip);
    };
    probes.http_answers = [this](const std::string& ip) {
      ++probes_of[ip];
      return http_ips.contains(ip);
    };
    probes.sood_answers = [this](const std::string& ip) { return sood_ips.contains(ip); };
    return probes;
  }
};

class KeepaliveSupervision : public ::testing::Test {
 protected:
  KeepaliveSupervision()
      : emitter_(std::make_shared<events::RecordingEventEmitter>()),
        state_(std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner())) {
    discovery_test::text_log_path();
  }

  void add(const renderer::Renderer& record) { (*state_->lock())->renderers.insert_or_assign(record.id, record); }
  bool registered(const std::string& id) { return (*state_->lock())->renderers.contains(id); }
  std::optional<renderer::Renderer> record_of(const std::string& id) {
    auto guard = state_->lock();
    const auto found = (*guard)->renderers.find(id);
    if (found == (*guard)->renderers.end()) return std::nullopt;
    return found->second;
  }
  void set_active(const std::string& id) { (*state_->lock())->active_renderer_id = id; }
  std::size_t list_emissions() const {
    std::size_t count = 0;
    for (const auto& event : emitter_->events()) count += event.name == "renderers-updated" ? 1 : 0;
    return count;
  }

  std::shared_ptr<events::RecordingEventEmitter> emitter_;
  std::shared_ptr<app_state_lock::AppStateLock> state_;
  FakeNetwork network_;
  time::VirtualClock clock_;
};

TEST_F(KeepaliveSupervision, upnp_renderer_failing_once_warns_one_of_three_and_is_cleared_when_it_answers) {
  const auto log = discovery_test::watch_text_log();
  const auto den = make_renderer("uuid:ka-once", "10.60.0.1", "upnp", "Once Den");
  add(den);
  UpnpKeepalive keepalive(emitter_, state_, network_.probes(), clock_);
  keepalive.run_pass();
  EXPECT_EQ(keepalive.failure_count(den.id), 1);
  network_.answering_locations.insert(den.location);
  keepalive.run_pass();
  EXPECT_EQ(keepalive.failure_count(den.id), 0);
  EXPECT_TRUE(registered(den.id));

  const auto warnings = log.lines_with("Once Den @ 10.60.0.1");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("[Keepalive/UPnP] Once Den @ 10.60.0.1 — probe failed (1/3): location probe and "
                             "unicast rescue failed (network_error)"),
            std::string::npos)
      << warnings[0];
}

TEST_F(KeepaliveSupervision, unicast_rescue_keeps_a_renderer_whose_location_fails) {
  const auto den = make_renderer("uuid:ka-rescue", "10.60.0.2", "openhome", "Rescue Den");
  add(den);
  network_.rescue_ips.insert(den.ip);
  UpnpKeepalive keepalive(emitter_, state_, network_.probes(), clock_);
  for (int pass = 0; pass < 4; ++pass) keepalive.run_pass();
  EXPECT_EQ(keepalive.failure_count(den.id), 0);
  EXPECT_TRUE(registered(den.id));
}

TEST_F(KeepaliveSupervision, upnp_renderer_is_removed_at_the_third_failure_and_readded_unchanged_when_it_answers) {
  const auto log = discovery_test::watch_text_log();
  auto den = make_renderer("uuid:ka-gone", "10.60.0.3", "upnp", "Gone Den");
  den.custom_name = "My Den";
  add(den);
  UpnpKeepalive keepalive(emitter_, state_, network_.probes(), clock_);
  keepalive.run_pass();
  keepalive.run_pass();
  EXPECT_TRUE(registered(den.id));
  keepalive.run_pass();
  EXPECT_FALSE(registered(den.id));
  EXPECT_TRUE(keepalive.holds_removed(den.id));
  EXPECT_EQ(list_emissions(), 1u);
  EXPECT_EQ(log.lines_with("[Keepalive/UPnP] Gone Den @ 10.60.0.3 — removing after 3 failed probes (network_error)")
                .size(),
            1u);

  // Still silent: kept aside, probed again each pass.
  const int probes_before = network_.probes_of[den.location];
  keepalive.run_pass();
  EXPECT_EQ(network_.probes_of[den.location], probes_before + 1);
  EXPECT_EQ(list_emissions(), 1u);

  // Discovery registered a newer record meanwhile; the kept one replaces it.
  auto fresher = den;
  fresher.name = "Rediscovered Den";
  add(fresher);
  network_.answering_locations.insert(den.location);
  keepalive.run_pass();
  EXPECT_FALSE(keepalive.holds_removed(den.id));
  const auto back = record_of(den.id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, "Gone Den");
  EXPECT_EQ(back->custom_name, "My Den");
  EXPECT_EQ(list_emissions(), 2u);
  EXPECT_EQ(log.lines_with("[Keepalive/UPnP] Gone Den @ 10.60.0.3 back online — re-adding").size(), 1u);
}

TEST_F(KeepaliveSupervision, the_active_renderer_is_never_removed_and_warns_each_pass_from_the_third) {
  const auto log = discovery_test::watch_text_log();
  const auto den = make_renderer("uuid:ka-active", "10.60.0.4", "upnp", "Active Den");
  add(den);
  set_active(den.id);
  UpnpKeepalive keepalive(emitter_, state_, network_.probes(), clock_);
  for (int pass = 0; pass < 5; ++pass) keepalive.run_pass();
  EXPECT_TRUE(registered(den.id));
  EXPECT_EQ(keepalive.failure_count(den.id), kWithheldFailureCount);
  EXPECT_EQ(log.lines_with("[Keepalive/UPnP] Active Den @ 10.60.0.4 — 3 failed probes but skipping removal "
                           "(active playback)")
                .size(),
            3u);
  EXPECT_EQ(log.lines_with("probe failed (3/3)").size(), 3u);
  EXPECT_EQ(list_emissions(), 0u);
}

TEST_F(KeepaliveSupervision, makers_upnp_renderer_is_held_then_removed_once_the_unseen_grace_passes) {
  const auto log = discovery_test::watch_text_log();
  const auto den = make_renderer("uuid:ka-maker", "10.60.0.5", "upnp", "Q-Bridge Den", "Quentra");
  add(den);
  UpnpKeepalive keepalive(emitter_, state_, network_.probes(), clock_);
  keepalive.run_pass();  // rescue hold, marked unseen at 0 s
  EXPECT_EQ(keepalive.failure_count(den.id), 0);
  EXPECT_EQ(log.lines_with("Q-Bridge Den @ 10.60.0.5 — unicast rescue pending (holding in zone)").size(), 1u);
  // Passes 20 s apart: the third counted failure comes 60 s after the mark, inside the grace.
  for (int pass = 0; pass < 3; ++pass) {
    clock_.advance(20s);
    keepalive.run_pass();
  }
  EXPECT_TRUE(registered(den.id));
  EXPECT_EQ(keepalive.failure_count(den.id), kWithheldFailureCount);
  EXPECT_EQ(log.lines_with("Q-Bridge Den @ 10.60.0.5 — 3 failed probes; holding in zone (quentra unseen grace 90s)")
                .size(),
            1u);
  clock_.advance(20s);  // 80 s
  keepalive.run_pass();
  EXPECT_TRUE(registered(den.id));
  clock_.advance(20s);  // 100 s
  keepalive.run_pass();
  EXPECT_FALSE(registered(den.id));
  clear_unicast_rescue(den.id);
}

TEST_F(KeepaliveSupervision, renderers_of_other_transports_are_never_probed) {
  const auto local = make_renderer("local-native:0123456789abcdef", "127.0.0.1", "local-native", "Speakers");
  const auto airplay = make_renderer("airplay-1", "10.60.0.6", "airplay", "Air");
  add(local);
  add(airplay);
  UpnpKeepalive upnp(emitter_, state_, network_.probes(), clock_);
  LegacyKeepalive legacy(emitter_, state_, network_.probes(), clock_);
  for (int pass = 0; pass < 4; ++pass) {
    upnp.run_pass();
    legacy.run_pass();
  }
  EXPECT_TRUE(network_.probes_of.empty());
  EXPECT_TRUE(registered(local.id));
  EXPECT_TRUE(registered(airplay.id));
}

TEST_F(KeepaliveSupervision, renderer_in_rediscovery_backoff_is_left_alone) {
  const auto den = make_renderer("uuid:ka-backoff", "10.60.0.7", "upnp", "Flappy Den");
  add(den);
  discovery_stability::record_device_found(den.id, clock_);
  for (int i = 0; i < 4; ++i) {
    discovery_stability::record_device_lost(den.id, clock_);
    discovery_stability::record_device_found(den.id, clock_);
  }
  UpnpKeepalive keepalive(emitter_, state_, network_.probes(), clock_);
  for (int pass = 0; pass < 4; ++pass) keepalive.run_pass();
  EXPECT_TRUE(network_.probes_of.empty());
  EXPECT_TRUE(registered(den.id));
}

TEST_F(KeepaliveSupervision, bluos_player_answering_sood_but_not_http_stays) {
  const auto log = discovery_test::watch_text_log();
  const auto player = make_renderer("bluesound-10-60-0-8", "10.60.0.8", "bluesound", "Sood Node");
  add(player);
  network_.sood_ips.insert(player.ip);
  LegacyKeepalive keepalive(emitter_, state_, network_.probes(), clock_);
  for (int pass = 0; pass < 3; ++pass) keepalive.run_pass();
  EXPECT_TRUE(registered(player.id));
  EXPECT_EQ(log.lines_with("keepalive_unicast_rescue device=\"Sood Node\" ip=10.60.0.8 outcome=alive").size(), 3u);
}

TEST_F(KeepaliveSupervision, silent_legacy_device_is_held_once_removed_at_the_second_pass_and_comes_back) {
  const auto log = discovery_test::watch_text_log();
  auto player = make_renderer("raat-ka-legacy", "10.60.0.9", "raat", "Legacy Amp");
  player.custom_name = "Kitchen Amp";
  add(player);
  LegacyKeepalive keepalive(emitter_, state_, network_.probes(), clock_);
  keepalive.run_pass();
  EXPECT_TRUE(registered(player.id));
  EXPECT_EQ(log.lines_with("[Keepalive] Legacy Amp @ 10.60.0.9 — unicast SOOD rescue pending (1 consecutive dead, "
                           "holding)")
                .size(),
            1u);
  keepalive.run_pass();
  EXPECT_FALSE(registered(player.id));
  EXPECT_TRUE(keepalive.holds_removed_at(player.ip));
  EXPECT_EQ(log.lines_with("[Keepalive] Legacy Amp @ 10.60.0.9 not responding — removing from renderer list "
                           "(timeout)")
                .size(),
            1u);
  EXPECT_EQ(list_emissions(), 1u);

  network_.http_ips.insert(player.ip);
  keepalive.run_pass();
  EXPECT_TRUE(registered(player.id));
  EXPECT_FALSE(keepalive.holds_removed_at(player.ip));
  EXPECT_EQ(log.lines_with("[Keepalive] Kitchen Amp @ 10.60.0.9 back online — re-adding").size(), 1u);
  EXPECT_EQ(list_emissions(), 2u);
}

TEST_F(KeepaliveSupervision, removed_legacy_device_answering_during_backoff_is_dropped) {
  const auto player = make_renderer("raat-ka-dropped", "10.60.0.10", "raat", "Dropped Amp");
  add(player);
  LegacyKeepalive keepalive(emitter_, state_, network_.probes(), clock_);
  keepalive.run_pass();
  keepalive.run_pass();
  ASSERT_TRUE(keepalive.holds_removed_at(player.ip));

  discovery_stability::record_device_found(player.id, clock_);
  for (int i = 0; i < 4; ++i) {
    discovery_stability::record_device_lost(player.id, clock_);
    discovery_stability::record_device_found(player.id, clock_);
  }
  network_.http_ips.insert(player.ip);
  keepalive.run_pass();
  EXPECT_FALSE(keepalive.holds_removed_at(player.ip));
  EXPECT_FALSE(registered(player.id));
  clock_.advance(10min);
  keepalive.run_pass();
  EXPECT_FALSE(registered(player.id));
}

}  // namespace
}  // namespace corvane::keepalive
