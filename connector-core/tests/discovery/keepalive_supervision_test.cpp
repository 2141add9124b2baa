#include "discovery/keepalive_supervision.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "state/app_state_lock.hpp"
#include "support/discovery_log_capture.hpp"
#include "registry/discovery_stability.hpp"
#include "ipc/events.hpp"
#include "discovery/keepalive.hpp"
#include "discovery/probe_requests.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"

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

// Devices answer when their location or address is in the sets; every probe is counted. A
// failed probe says `failure`. Probes of several devices may run at once.
struct FakeNetwork {
  std::set<std::string> answering_locations;
  std::set<std::string> rescue_ips;
  // Address → the description the unicast rescue finds there now.
  std::map<std::string, renderer::Renderer> described_at;
  std::set<std::string> http_ips;
  std::set<std::string> sood_ips;
  std::string failure = "error sending request: no route to host";
  std::map<std::string, int> probes_of;
  std::mutex mutex;  // guards all of the above while a keepalive runs

  Status answer_if(bool answers) {
    if (answers) return {};
    return fail(failure);
  }

  SupervisionProbes probes() {
    SupervisionProbes probes;
    probes.location_answers = [this](const std::string& location) {
      std::lock_guard lock(mutex);
      ++probes_of[location];
      return answer_if(answering_locations.contains(location));
    };
    probes.unicast_rescue = [this](const std::string& ip, const std::string& id) -> Result<renderer::Renderer> {
      std::lock_guard lock(mutex);
      ++probes_of[ip];
      if (const auto found = described_at.find(ip); found != described_at.end()) return found->second;
      if (!rescue_ips.contains(ip)) return fail("no usable description at " + ip);
      renderer::Renderer same;
      same.id = id;
      return same;
    };
    probes.http_answers = [this](const std::string& ip) {
      std::lock_guard lock(mutex);
      ++probes_of[ip];
      return answer_if(http_ips.contains(ip));
    };
    probes.sood_answers = [this](const std::string& ip) {
      std::lock_guard lock(mutex);
      return sood_ips.contains(ip);
    };
    return probes;
  }
};

class KeepaliveSupervision : public ::testing::Test {
 protected:
  KeepaliveSupervision()
      : emitter_(std::make_shared<events::RecordingEventEmitter>()),
        state_(std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner(), corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts())) {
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

// The device restarted on another port: its recorded location is dead, the unicast rescue
// found its description at the new one.
renderer::Renderer moved_description(const renderer::Renderer& recorded, const std::string& port) {
  renderer::Renderer fresh = recorded;
  fresh.name = "Described " + recorded.name;
  fresh.custom_name.reset();
  fresh.location = "http://" + recorded.ip + ":" + port + "/description.xml";
  fresh.control_url = "http://" + recorded.ip + ":" + port + "/AVTransport/control";
  fresh.volume_url = "http://" + recorded.ip + ":" + port + "/RenderingControl/control";
  fresh.cm_url = "http://" + recorded.ip + ":" + port + "/ConnectionManager/control";
  return fresh;
}

renderer::Renderer with_endpoints(renderer::Renderer record, const std::string& port) {
  record.control_url = "http://" + record.ip + ":" + port + "/AVTransport/control";
  record.volume_url = "http://" + record.ip + ":" + port + "/RenderingControl/control";
  record.can_play = true;
  return record;
}

TEST_F(KeepaliveSupervision, renderer_found_at_a_new_location_takes_its_location_and_control_urls) {
  const auto log = discovery_test::watch_text_log();
  auto den = with_endpoints(make_renderer("uuid:ka-moved", "10.60.0.11", "upnp", "Moved Den"), "49152");
  den.custom_name = "My Den";
  add(den);
  // Another device answers at this address: the renderer counts as there, its record stays.
  auto shared = with_endpoints(make_renderer("uuid:ka-shared", "10.60.0.12", "upnp", "Shared Den"), "49152");
  add(shared);
  auto neighbour = moved_description(shared, "50000");
  neighbour.id = "uuid:ka-neighbour";
  network_.described_at[shared.ip] = neighbour;
  const auto fresh = moved_description(den, "50123");
  network_.described_at[den.ip] = fresh;

  UpnpKeepalive keepalive(emitter_, state_, network_.probes(), clock_);
  keepalive.run_pass();
  const auto updated = record_of(den.id);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->location, fresh.location);
  EXPECT_EQ(updated->control_url, fresh.control_url);
  EXPECT_EQ(updated->volume_url, fresh.volume_url);
  EXPECT_EQ(updated->cm_url, fresh.cm_url);
  EXPECT_EQ(updated->name, "Moved Den");
  EXPECT_EQ(updated->custom_name, "My Den");
  EXPECT_EQ(keepalive.failure_count(den.id), 0);
  EXPECT_EQ(record_of(shared.id), shared);
  EXPECT_EQ(keepalive.failure_count(shared.id), 0);
  EXPECT_EQ(list_emissions(), 1u);
  EXPECT_EQ(log.lines_with("[Keepalive/UPnP] Moved Den @ 10.60.0.11 now answers at " + fresh.location).size(), 1u);

  // Its new location answers from now on: nothing more to change.
  network_.answering_locations.insert(fresh.location);
  keepalive.run_pass();
  EXPECT_EQ(list_emissions(), 1u);
}

TEST_F(KeepaliveSupervision, removed_renderer_back_at_a_new_location_is_readded_with_what_the_probe_fetched) {
  const auto log = discovery_test::watch_text_log();
  auto den = with_endpoints(make_renderer("uuid:ka-moved-back", "10.60.0.13", "upnp", "Returning Den"), "49152");
  den.custom_name = "Study";
  den.resync_delay_ms = 250;
  add(den);
  UpnpKeepalive keepalive(emitter_, state_, network_.probes(), clock_);
  for (int pass = 0; pass < 3; ++pass) keepalive.run_pass();
  ASSERT_TRUE(keepalive.holds_removed(den.id));

  // Discovery registered the old record again meanwhile; the re-adding replaces it.
  add(den);
  const auto fresh = moved_description(den, "50200");
  network_.described_at[den.ip] = fresh;
  keepalive.run_pass();
  EXPECT_FALSE(keepalive.holds_removed(den.id));
  const auto back = record_of(den.id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->location, fresh.location);
  EXPECT_EQ(back->control_url, fresh.control_url);
  EXPECT_EQ(back->volume_url, fresh.volume_url);
  EXPECT_EQ(back->custom_name, "Study");
  EXPECT_EQ(back->resync_delay_ms, 250u);
  EXPECT_EQ(log.lines_with("[Keepalive/UPnP] Returning Den @ 10.60.0.13 back online — re-adding").size(), 1u);
}

TEST_F(KeepaliveSupervision, failure_kind_is_the_class_of_what_the_probe_met) {
  struct Case {
    std::string failure;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"error sending request for url (http://h/d.xml): connection refused (os error 111)", "connection_refused"},
      {"error sending request for url (http://h/d.xml): timed out", "timeout"},
      {"error sending request for url (http://h/d.xml): connection reset (os error 104)", "connection_reset"},
      {"HTTP 404 from http://h/d.xml", "http_error"},
      {"empty location", "missing_location"},
      {"error sending request for url (http://h/d.xml): no route to host", "network_error"},
  };
  // Ids of their own on every run: list emissions count towards a device's stability.
  static int run = 0;
  const std::string suffix = "-" + std::to_string(++run);
  int host = 20;
  for (const auto& [failure, kind] : cases) {
    SCOPED_TRACE(failure);
    const auto log = discovery_test::watch_text_log();
    network_.failure = failure;
    const std::string upnp_ip = "10.60.0." + std::to_string(host++);
    const std::string legacy_ip = "10.60.0." + std::to_string(host++);
    const auto den = make_renderer("uuid:ka-kind-" + upnp_ip + suffix, upnp_ip, "upnp", "Kind Den");
    const auto amp = make_renderer("raat-ka-kind-" + legacy_ip + suffix, legacy_ip, "raat", "Kind Amp");
    add(den);
    add(amp);
    UpnpKeepalive upnp(emitter_, state_, network_.probes(), clock_);
    LegacyKeepalive legacy(emitter_, state_, network_.probes(), clock_);
    upnp.run_pass();
    legacy.run_pass();
    legacy.run_pass();
    EXPECT_EQ(log.lines_with("[Keepalive/UPnP] Kind Den @ " + upnp_ip +
                             " — probe failed (1/3): location probe and unicast rescue failed (" + kind + ")")
                  .size(),
              1u);
    EXPECT_EQ(log.lines_with("[Keepalive] Kind Amp @ " + legacy_ip + " not responding — removing from renderer list (" +
                             kind + ")")
                  .size(),
              1u);
    rescue_tally_of(*state_).clear_unicast_rescue(amp.id);
  }
}

// A gate that probes of a silent device wait at, as a powered-off device's probes wait for
// their time limits, until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST_F(KeepaliveSupervision, a_silent_device_delays_no_decision_about_the_others) {
  const auto silent = make_renderer("uuid:ka-silent", "10.60.1.1", "upnp", "Silent Den");
  const auto gone = make_renderer("uuid:ka-gone-fast", "10.60.1.2", "upnp", "Gone Den");
  const auto healthy = make_renderer("uuid:ka-healthy", "10.60.1.3", "upnp", "Healthy Den");
  const auto silent_amp = make_renderer("raat-ka-silent", "10.60.1.4", "raat", "Silent Amp");
  const auto gone_amp = make_renderer("raat-ka-gone-fast", "10.60.1.5", "raat", "Gone Amp");
  for (const auto& record : {silent, gone, healthy, silent_amp, gone_amp}) add(record);
  network_.answering_locations.insert(healthy.location);

  Gate gate;
  SupervisionProbes probes = network_.probes();
  probes.location_answers = [&, answer = probes.location_answers](const std::string& location) {
    if (location == silent.location) gate.wait();
    return answer(location);
  };
  probes.http_answers = [&, answer = probes.http_answers](const std::string& ip) {
    if (ip == silent_amp.ip) gate.wait();
    return answer(ip);
  };
  const SupervisionTiming quick{std::chrono::milliseconds(20), 4};
  UpnpKeepalive upnp(emitter_, state_, probes, clock_, quick);
  LegacyKeepalive legacy(emitter_, state_, probes, clock_, quick);
  std::jthread upnp_loop([&](std::stop_token stop) { upnp.run(stop); });
  std::jthread legacy_loop([&](std::stop_token stop) { legacy.run(stop); });

  const auto healthy_probes = [&] {
    std::lock_guard lock(network_.mutex);
    return network_.probes_of[healthy.location];
  };
  const bool decided =
      wait_until([&] { return !registered(gone.id) && !registered(gone_amp.id) && healthy_probes() >= 5; }, 30s);
  EXPECT_TRUE(decided) << "gone: " << registered(gone.id) << ", gone amp: " << registered(gone_amp.id)
                       << ", healthy probes: " << healthy_probes();
  EXPECT_TRUE(registered(healthy.id));
  EXPECT_TRUE(registered(silent.id));
  EXPECT_TRUE(registered(silent_amp.id));

  upnp_loop.request_stop();
  legacy_loop.request_stop();
  gate.open();
  upnp_loop.join();
  legacy_loop.join();
}

// A playback the keepalive could not end (the renderer stays the active one, its monitor
// still watching) keeps its renderer listed.
TEST_F(KeepaliveSupervision, the_watched_active_renderer_is_never_removed_and_warns_each_pass_from_the_third) {
  const auto log = discovery_test::watch_text_log();
  const auto den = make_renderer("uuid:ka-active", "10.60.0.4", "upnp", "Active Den");
  add(den);
  set_active(den.id);
  auto probes = network_.probes();
  probes.active_playback.is_watched = [&den](std::string_view id) { return id == den.id; };
  int ended = 0;
  probes.active_playback.end_unanswered = [&](std::string_view id) {
    EXPECT_EQ(id, den.id);
    ++ended;
  };
  UpnpKeepalive keepalive(emitter_, state_, probes, clock_);
  for (int pass = 0; pass < 5; ++pass) keepalive.run_pass();
  EXPECT_EQ(ended, 5);
  EXPECT_TRUE(registered(den.id));
  EXPECT_EQ(keepalive.failure_count(den.id), kWithheldFailureCount);
  EXPECT_EQ(log.lines_with("[Keepalive/UPnP] Active Den @ 10.60.0.4 — 3 failed probes but skipping removal "
                           "(active playback)")
                .size(),
            3u);
  EXPECT_EQ(log.lines_with("probe failed (3/3)").size(), 3u);
  EXPECT_EQ(list_emissions(), 0u);
}

// The page hears at its first failed probe that the renderer it plays on, or paused, is
// gone: the keepalive ends the playback then (its monitor with it), and removes the renderer
// on its third failure as any other.
TEST_F(KeepaliveSupervision, an_active_renderer_has_its_playback_ended_at_the_first_failure_and_is_removed_on_the_third) {
  const auto den = make_renderer("uuid:ka-paused", "10.60.0.14", "upnp", "Paused Den");
  add(den);
  set_active(den.id);
  std::vector<std::string> ended;
  auto probes = network_.probes();
  bool watched = true;
  probes.active_playback.is_watched = [&](std::string_view) { return watched; };
  probes.active_playback.end_unanswered = [&](std::string_view id) {
    EXPECT_TRUE(registered(std::string(id))) << "ended after removal";
    ended.emplace_back(id);
    watched = false;
    (*state_->lock())->active_renderer_id.reset();
  };
  UpnpKeepalive keepalive(emitter_, state_, probes, clock_);
  keepalive.run_pass();
  EXPECT_EQ(ended, std::vector<std::string>{den.id});
  keepalive.run_pass();
  EXPECT_TRUE(registered(den.id));
  keepalive.run_pass();
  EXPECT_FALSE(registered(den.id));
  EXPECT_TRUE(keepalive.holds_removed(den.id));
  EXPECT_EQ(ended, std::vector<std::string>{den.id});
  EXPECT_EQ(list_emissions(), 1u);
}

// A failing renderer is probed again at a third of the interval, from the start of the probe
// that failed, so the probe that removes it comes within one interval of its first failure;
// so is the active renderer no monitor watches (a paused one), though it answers. One that
// answers keeps the whole interval.
TEST_F(KeepaliveSupervision, a_failing_renderer_is_rechecked_within_the_interval_and_a_healthy_one_is_not) {
  const auto gone = make_renderer("uuid:ka-gone-cadence", "10.60.2.1", "upnp", "Gone Den");
  const auto healthy = make_renderer("uuid:ka-healthy-cadence", "10.60.2.2", "upnp", "Healthy Den");
  const auto paused = make_renderer("uuid:ka-paused-cadence", "10.60.2.3", "upnp", "Paused Den");
  add(gone);
  add(healthy);
  add(paused);
  set_active(paused.id);
  network_.answering_locations.insert(healthy.location);
  network_.answering_locations.insert(paused.location);
  std::mutex mutex;
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> probed;  // guarded by mutex
  SupervisionProbes probes = network_.probes();
  probes.location_answers = [&, answer = probes.location_answers](const std::string& location) {
    {
      std::lock_guard lock(mutex);
      probed[location].push_back(std::chrono::steady_clock::now());
    }
    return answer(location);
  };
  // Three seconds: the rechecks a third of it apart leave a busy machine a second to spare.
  const SupervisionTiming timing{std::chrono::milliseconds(3000), 4};
  UpnpKeepalive keepalive(emitter_, state_, probes, clock_, timing);
  std::jthread loop([&](std::stop_token stop) { keepalive.run(stop); });
  const auto probes_of = [&](const std::string& location) {
    std::lock_guard lock(mutex);
    return probed[location];
  };
  EXPECT_TRUE(wait_until([&] { return !registered(gone.id) && probes_of(healthy.location).size() >= 3; }, 20s));
  loop.request_stop();
  loop.join();
  const auto gone_probes = probes_of(gone.location);
  ASSERT_GE(gone_probes.size(), 3u);
  EXPECT_LT(gone_probes[2] - gone_probes[0], timing.interval) << "the removing probe came an interval or more after the first failure";
  const auto healthy_probes = probes_of(healthy.location);
  for (std::size_t i = 1; i < healthy_probes.size(); ++i) EXPECT_GE(healthy_probes[i] - healthy_probes[i - 1], timing.interval);
  const auto paused_probes = probes_of(paused.location);
  ASSERT_GE(paused_probes.size(), 3u);
  for (std::size_t i = 1; i < paused_probes.size(); ++i) EXPECT_LT(paused_probes[i] - paused_probes[i - 1], timing.interval);
}

// The renderer its transport monitor no longer reaches is probed at once, not at its turn an
// interval away (its playback ended at that first failure); the others wait for their turn.
TEST_F(KeepaliveSupervision, a_renderer_asked_for_out_of_turn_is_probed_at_once_and_the_others_wait_their_turn) {
  const auto asked = make_renderer("uuid:ka-asked", "10.60.3.1", "upnp", "Asked Den");
  const auto other = make_renderer("uuid:ka-not-asked", "10.60.3.2", "upnp", "Other Den");
  add(asked);
  add(other);
  set_active(asked.id);
  std::mutex mutex;
  std::vector<std::string> ended;  // guarded by mutex
  auto probes = network_.probes();
  probes.active_playback.end_unanswered = [&](std::string_view id) {
    std::lock_guard lock(mutex);
    ended.emplace_back(id);
  };
  const auto probes_of = [&](const std::string& location) {
    std::lock_guard lock(network_.mutex);
    return network_.probes_of[location];
  };
  UpnpKeepalive keepalive(emitter_, state_, probes, clock_, SupervisionTiming{std::chrono::minutes(10), 4});
  std::jthread loop([&](std::stop_token stop) { keepalive.run(stop); });
  std::this_thread::sleep_for(200ms);  // the loop waits for its devices' turns
  probe_requests_of(*state_).request(asked.id);
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard lock(mutex);
    return !ended.empty();
  }, 20s));
  loop.request_stop();
  loop.join();
  EXPECT_EQ(ended, std::vector<std::string>{asked.id});
  EXPECT_EQ(keepalive.failure_count(asked.id), 1);
  EXPECT_TRUE(registered(asked.id));
  EXPECT_EQ(probes_of(other.location), 0);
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
  discovery_stability::stability_of(*state_).record_device_found(den.id, clock_);
  for (int i = 0; i < 4; ++i) {
    discovery_stability::stability_of(*state_).record_device_lost(den.id, clock_);
    discovery_stability::stability_of(*state_).record_device_found(den.id, clock_);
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
  network_.failure = "error sending request for url (http://10.60.0.9:80/): timed out";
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

  discovery_stability::stability_of(*state_).record_device_found(player.id, clock_);
  for (int i = 0; i < 4; ++i) {
    discovery_stability::stability_of(*state_).record_device_lost(player.id, clock_);
    discovery_stability::stability_of(*state_).record_device_found(player.id, clock_);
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
