// The play road and the renderer supervision against two real GStreamer renderers side by
// side, gmediarender and rygel's playbin renderer, each on an interface of its own in a network
// namespace of the test's own, with the track origins on a second machine of that LAN. Where
// gmediarender fails a stream it cannot fetch yet keeps answering PLAYING at 0:00, rygel
// checks the URI and answers 716; both must see a dead origin fail soon, named in the message.
// A renderer killed while it plays and one killed while paused: the page hears at once that
// their transport stopped, and both leave the list within one keepalive window of their first
// failed probe. One that crashes while it plays and comes back on another port is followed
// there, so the page hears the state it reports; one that hangs until it leaves the list is
// back on it as soon as it answers again. A rung that failed is not sent again in the same
// form, and a remembered rung costs a dead origin no time.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_keepalive.hpp"
#include "common/runtime.hpp"
#include "discovery/discovery_cycle.hpp"
#include "discovery/keepalive_supervision.hpp"
#include "fixtures/audio_fixtures.hpp"
#include "gmediarender_process.hpp"
#include "ipc/events.hpp"
#include "local_play_setup.hpp"
#include "playback/playback_areas.hpp"
#include "playback/play_uri.hpp"
#include "registry/registry_listener.hpp"
#include "support/renderer_probes_without_raat.hpp"
#include "renderers/upnp/get_protocol_info.hpp"
#include "renderers/upnp/transport_queries.hpp"
#include "rygel_process.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"
#include "support/netns_sandbox.hpp"
#include "support/tiny_http_server.hpp"
#include "transport/monitor_registry.hpp"
#include "transport/play_monitors.hpp"
#include "transport/transport_commands.hpp"
#include "transport/transport_event_delivery.hpp"
#include "transport/transport_areas.hpp"
#include "transport/transport_monitor.hpp"
#include "upnp/protocol_info.hpp"

namespace corvane::commands::real_renderers {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kGmediarenderAddress = "10.79.4.2";
constexpr const char* kRygelAddress = "10.79.5.2";
// The origins' machine, and this machine's end of the link to it.
constexpr const char* kOriginAddress = "10.79.6.2";
constexpr const char* kOriginLinkAddress = "10.79.6.1";

long long elapsed_ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// "transport-state-changed" as the page hears it, with when.
class TimedPageStates final : public transport_events::NoEventRoads {
 public:
  struct Heard {
    std::string renderer_id;
    std::string state;
    Clock::time_point at;
  };
  bool deliver_to_webview(std::string_view name, const std::string& payload) override {
    if (name != "transport-state-changed") return true;
    const auto event = nlohmann::json::parse(payload);
    std::lock_guard lock(mutex_);
    heard_.push_back({event.value("rendererId", ""), event.value("state", ""), Clock::now()});
    return true;
  }
  // The first state the page heard for the renderer after `since`, and when.
  std::optional<Heard> first_after(const std::string& id, Clock::time_point since) const {
    std::lock_guard lock(mutex_);
    for (const auto& heard : heard_) {
      if (heard.renderer_id == id && heard.at >= since) return heard;
    }
    return std::nullopt;
  }
  // When the page last heard `state` for the renderer, if it did after `since`.
  std::optional<Clock::time_point> heard_after(const std::string& id, const std::string& state,
                                               Clock::time_point since) const {
    std::lock_guard lock(mutex_);
    for (auto it = heard_.rbegin(); it != heard_.rend(); ++it) {
      if (it->renderer_id == id && it->state == state && it->at >= since) return it->at;
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Heard> heard_;  // guarded by mutex_
};

class RealRenderersPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(GmediarenderProcess::installed()) << kGmediarenderBinary << " is missing: run scripts/install-deps";
    ASSERT_TRUE(RygelProcess::installed()) << kRygelBinary << " or its playbin plugin is missing: run scripts/install-deps";
    char pattern[] = "/tmp/corvane-real-renderers-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    local_play_setup::make_home_with_music_source(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The state, made inside this machine's namespace: the transport tasks' threads, which the
  // monitors poll the renderers from, stay in the namespace they were started in. Plays are
  // watched by transport monitors, as in the app.
  void make_state() {
    const auto transport = std::make_shared<transport::TransportAreas>(page_, std::make_shared<transport_tasks::TaskRuntime>());
    playback::PlaybackAreas::Parts parts;
    parts.monitors = std::make_shared<transport::PlayMonitors>(*transport);
    state_ = std::make_shared<app_state_lock::AppStateLock>(
        state::AppStateInner{}, corvane::registry::registry_without_listeners(),
        std::make_shared<playback::PlaybackAreas>(std::move(parts)), transport);
  }

  // This machine with the proxy and both renderers, each renderer on a veth end of its own, and
  // the origins' machine joined by a third veth pair. False when namespaces cannot be made here.
  bool run_on_lan(const std::string& purpose, const std::function<void(const testing::NetnsSandbox& origins)>& body) {
    testing::NetnsSandbox local(purpose, {}, false);
    testing::NetnsSandbox origins(purpose + "-o", {}, false);
    if (!local.available() || !origins.available()) return false;
    const std::string ns = "ip -n " + local.name() + " ";
    const std::string other = "ip -n " + origins.name() + " ";
    const std::vector<std::string> commands = {
        ns + "link add gm0 type veth peer name gm1",
        ns + "link add ry0 type veth peer name ry1",
        ns + "link add or0 type veth peer name or1",
        ns + "link set or1 netns " + origins.name(),
        testing::without_duplicate_address_detection(local, "gm0"),
        testing::without_duplicate_address_detection(local, "ry0"),
        ns + "addr add " + kGmediarenderAddress + "/24 dev gm0",
        ns + "addr add " + kRygelAddress + "/24 dev ry0",
        ns + "addr add " + kOriginLinkAddress + "/24 dev or0",
        other + "addr add " + kOriginAddress + "/24 dev or1",
        ns + "link set gm0 up", ns + "link set gm1 up", ns + "link set ry0 up", ns + "link set ry1 up",
        ns + "link set or0 up", other + "link set or1 up",
        ns + "route add 224.0.0.0/4 dev gm0"};
    for (const auto& command : commands) {
      if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        ADD_FAILURE() << "failed: " << command;
        return true;
      }
    }
    local.run([&] {
      make_state();
      local_play_setup::start_proxy(state_);
      body(origins);
      state_.reset();
    });
    return true;
  }

  // Registers a started renderer as a plain UPnP renderer with the formats it lists.
  void add_renderer(const std::string& id, const std::string& name, const std::string& address,
                    const std::string& location, const std::string& control_url, const std::string& connection_manager) {
    auto sinks = soap::get_protocol_info(connection_manager);
    ASSERT_TRUE(sinks) << sinks.error().message;
    renderer::Renderer record;
    record.id = id;
    record.name = name;
    record.manufacturer = name + " project";
    record.model = name;
    record.ip = address;
    record.can_play = true;
    record.transport_type = "upnp";
    record.location = location;
    record.control_url = control_url;
    record.sink_protocols = *sinks;
    record.caps = renderer_capabilities::parse_protocol_info(record.sink_protocols);
    (*state_->lock())->renderers[id] = record;
  }

  // Starts both renderers and registers them, as "gmediarender" and "rygel".
  void start_both(GmediarenderProcess& gmediarender, RygelProcess& rygel) {
    ASSERT_TRUE(gmediarender.start()) << gmediarender.log();
    ASSERT_TRUE(rygel.start()) << rygel.log();
    add_renderer("gmediarender", "gmediarender", kGmediarenderAddress, gmediarender.location(),
                 gmediarender.control_url(), gmediarender.connection_manager_url());
    add_renderer("rygel", "rygel", kRygelAddress, rygel.location(), rygel.control_url(), rygel.connection_manager_url());
  }

  std::string write_flac(const std::string& name) {
    const fs::path path = root_ / "music" / name;
    EXPECT_TRUE(fixtures::run_quietly({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                       "sine=frequency=440:duration=30:sample_rate=44100", "-ac", "2", path.string()}));
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // An origin on the origins' machine serving a 30-second FLAC at "/origin.flac".
  std::unique_ptr<testing::TinyHttpServer> answering_origin(const testing::NetnsSandbox& origins) {
    return testing::make_inside<testing::TinyHttpServer>(
        origins,
        [flac = write_flac("origin.flac")](const std::string&) -> std::optional<std::string> {
          return testing::TinyHttpServer::answer(200, "OK", flac, "audio/flac");
        },
        kOriginAddress);
  }

  PlayUriRequest uri_request(const std::string& id, const std::string& uri) {
    PlayUriRequest request;
    request.renderer_id = id;
    request.uri = uri;
    request.title = "Track";
    request.artist = "Artist";
    request.album = "Album";
    request.format_id = 6;
    request.duration_secs = 30;
    return request;
  }

  bool registered(const std::string& id) { return (*state_->lock())->renderers.contains(id); }

  fs::path root_;
  const std::shared_ptr<TimedPageStates> page_ = std::make_shared<TimedPageStates>();
  std::shared_ptr<app_state_lock::AppStateLock> state_;
};

TEST_F(RealRenderersPeerTest, dead_origins_fail_soon_by_name_on_both_and_killed_renderers_leave_within_a_keepalive_window) {
  const bool ran = run_on_lan("real-rr", [&](const testing::NetnsSandbox& origins) {
    const auto answering = answering_origin(origins);
    const auto silent = testing::make_inside<testing::TinyHttpServer>(
        origins, [](const std::string&) { return std::optional<std::string>(); }, kOriginAddress);
    ASSERT_TRUE(answering->listening() && silent->listening());

    GmediarenderProcess gmediarender({.interface_name = "gm0", .address = kGmediarenderAddress});
    RygelProcess rygel({.interface_name = "ry0", .address = kRygelAddress});
    ASSERT_NO_FATAL_FAILURE(start_both(gmediarender, rygel));
    const std::map<std::string, std::function<std::string()>> logs = {{"gmediarender", [&] { return gmediarender.log(); }},
                                                                    {"rygel", [&] { return rygel.log(); }}};

    // The origin that can never play, on the app's own ladder: refused at once, or accepting
    // the connection and never answering.
    const std::string refusing = std::string("http://") + kOriginAddress + ":9";
    const struct {
      const char* name;
      std::string origin;
      std::string uri;
    } dead[] = {{"refusing origin", refusing, refusing + "/refused.flac"},
                {"silent origin", silent->base(), silent->base() + "/silent.flac"}};
    for (const char* id : {"gmediarender", "rygel"}) {
      for (const auto& c : dead) {
        SCOPED_TRACE(std::string(id) + ", " + c.name);
        const int asked_before = silent->requests();
        const auto started = Clock::now();
        const Status failed = play_uri(state_->playback(), state_, uri_request(id, c.uri));
        const auto took = elapsed_ms_since(started);
        ASSERT_FALSE(failed) << logs.at(id)();
        std::cout << "[measure] " << id << ": play_uri of a " << c.name << " failed in " << took << " ms ("
                  << silent->requests() - asked_before << " requests reached the silent origin): "
                  << failed.error().message << "\n";
        EXPECT_NE(failed.error().message.find(c.origin), std::string::npos) << failed.error().message;
        EXPECT_LT(took, 9000);
      }
    }

    // The product's schedule: the removal times below are the ones a user sees.
    const keepalive::SupervisionTiming timing{keepalive::kUpnpInterval};
    const auto& rescue = peer_test::kKeepaliveRescue;
    auto emitter = std::make_shared<events::RecordingEventEmitter>();
    keepalive::UpnpKeepalive supervision = peer_test::app_keepalive(state_, emitter, timing.interval);
    std::jthread loop([&supervision](const std::stop_token& stop) { supervision.run(stop); });

    const struct {
      const char* id;
      bool paused;
      std::function<void()> kill;
    } killed[] = {{"rygel", true, [&] { rygel.kill_now(); }}, {"gmediarender", false, [&] { gmediarender.kill_now(); }}};
    // The first failed probe comes a monitor cycle after the kill at most while the renderer
    // plays (its monitor's first unanswered poll has the keepalive probe it out of turn), and
    // a third of an interval after it while it is paused (the keepalive watches it closely in
    // place of the monitor), not up to an interval later. The third, which removes it, comes
    // two thirds of an interval after the first.
    const auto probe_time = std::chrono::milliseconds(2000) + 2 * rescue.answer_window;
    const auto first_failure_within =
        std::max<std::chrono::milliseconds>(kMonitorCycle, timing.interval / 3) + probe_time;
    const auto stopped_within = first_failure_within + std::chrono::seconds(1);
    const auto removed_within = first_failure_within + 2 * timing.interval / 3 + 2 * probe_time + std::chrono::seconds(1);
    for (const auto& k : killed) {
      const char* how = k.paused ? "paused" : "playing";
      SCOPED_TRACE(std::string(k.id) + " killed while " + how);
      const Status playing = play_uri(state_->playback(), state_, uri_request(k.id, answering->base() + "/origin.flac"));
      ASSERT_TRUE(playing) << playing.error().message << "\n" << logs.at(k.id)();
      if (k.paused) {
        ASSERT_TRUE(pause(state_->transport(), state_->playback().control_url_network(), state_, k.id)) << logs.at(k.id)();
      }
      k.kill();
      const auto at = Clock::now();
      while (registered(k.id) && Clock::now() - at < removed_within + timing.interval) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      const auto removed_after = elapsed_ms_since(at);
      const auto stopped = page_->heard_after(k.id, "STOPPED", at);
      std::cout << "[measure] " << k.id << " killed while " << how << ": page heard STOPPED "
                << (stopped ? std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*stopped - at).count())
                            : std::string("never"))
                << " ms after the kill, left the list " << removed_after << " ms after it (interval "
                << timing.interval.count() << " ms)\n";
      EXPECT_FALSE(registered(k.id));
      EXPECT_LE(removed_after, std::chrono::duration_cast<std::chrono::milliseconds>(removed_within).count());
      ASSERT_TRUE(stopped.has_value());
      EXPECT_LE(*stopped - at, stopped_within);
      EXPECT_FALSE((*state_->lock())->active_renderer_id == std::optional<std::string>(k.id));
    }
    loop.request_stop();
    loop.join();
  });
  if (!ran) GTEST_SKIP() << "network namespaces need root";
}

// A rung that failed is not sent again in the same form: a track on this computer's own LAN
// address is handed over as it is by every rung, so the direct rung repeats the first one and
// is left out; the rung that plays is another form, and no direct rung is learnt from it. And
// a direct rung remembered from any earlier play (the renderer then fetches the origin itself)
// costs a dead origin nothing: the proxy still meets the origin first and names it at once.
TEST_F(RealRenderersPeerTest, a_remembered_rung_costs_a_dead_origin_no_time_on_both_renderers) {
  const bool ran = run_on_lan("real-rung", [&](const testing::NetnsSandbox& origins) {
    const std::string flac = write_flac("own.flac");
    const auto silent = testing::make_inside<testing::TinyHttpServer>(
        origins, [](const std::string&) { return std::optional<std::string>(); }, kOriginAddress);
    const auto missing = testing::make_inside<testing::TinyHttpServer>(
        origins,
        [](const std::string&) -> std::optional<std::string> {
          return testing::TinyHttpServer::answer(404, "Not Found", "", "text/plain");
        },
        kOriginAddress);
    ASSERT_TRUE(silent->listening() && missing->listening());

    GmediarenderProcess gmediarender({.interface_name = "gm0", .address = kGmediarenderAddress});
    RygelProcess rygel({.interface_name = "ry0", .address = kRygelAddress});
    ASSERT_NO_FATAL_FAILURE(start_both(gmediarender, rygel));
    const std::map<std::string, std::function<std::string()>> logs = {{"gmediarender", [&] { return gmediarender.log(); }},
                                                                    {"rygel", [&] { return rygel.log(); }}};
    const auto remembered = [&](const std::string& id) {
      return (*state_->lock())->renderers[id].last_successful_strategy.value_or("");
    };
    // Each dead origin as the user meets it: the 404 at once, the silent one once the proxy's
    // own limit for its answer is over.
    const auto dead_origins_fail_soon = [&](const std::string& id, const char* after) {
      const struct {
        const char* name;
        std::string uri;
        std::string origin;
        long long within_ms;
      } dead[] = {{"silent origin", silent->base() + "/silent.flac", silent->base(), 5500},
                  {"404 origin", missing->base() + "/missing.flac", missing->base(), 3000}};
      for (const auto& c : dead) {
        SCOPED_TRACE(c.name);
        const auto started = Clock::now();
        const Status failed = play_uri(state_->playback(), state_, uri_request(id, c.uri));
        const auto took = elapsed_ms_since(started);
        ASSERT_FALSE(failed) << logs.at(id)();
        std::cout << "[measure] " << id << ": " << c.name << " after " << after << " failed in " << took << " ms: "
                  << failed.error().message << "\n";
        EXPECT_NE(failed.error().message.find(c.origin), std::string::npos) << failed.error().message;
        EXPECT_LT(took, c.within_ms);
      }
    };

    for (const char* id : {"gmediarender", "rygel"}) {
      SCOPED_TRACE(id);
      // The first fetch of the track fails, as any origin's may: the first rung cannot play it.
      int asked = 0;
      testing::TinyHttpServer own([&](const std::string&) -> std::optional<std::string> {
        return ++asked == 1 ? testing::TinyHttpServer::answer(503, "Service Unavailable", "", "text/plain")
                            : testing::TinyHttpServer::answer(200, "OK", flac, "audio/flac");
      }, kOriginLinkAddress);
      ASSERT_TRUE(own.listening());
      const auto started = Clock::now();
      const Status playing = play_uri(state_->playback(), state_, uri_request(id, own.base() + "/own.flac"));
      std::cout << "[measure] " << id << ": own-address track whose first fetch failed played in "
                << elapsed_ms_since(started) << " ms, remembered " << remembered(id) << "\n";
      ASSERT_TRUE(playing) << playing.error().message << "\n" << logs.at(id)();
      EXPECT_NE(remembered(id), "\"FullMetadataDirectUrl\"");
      dead_origins_fail_soon(id, "an own-address track");

      ASSERT_TRUE(state::persist_renderer_strategy(*state_, id, "\"FullMetadataDirectUrl\""));
      dead_origins_fail_soon(id, "a remembered direct rung");
    }
  });
  if (!ran) GTEST_SKIP() << "network namespaces need root";
}

TEST_F(RealRenderersPeerTest, a_renderer_that_crashed_while_playing_and_came_back_on_another_port_tells_the_page_its_state) {
  const bool ran = run_on_lan("real-moved", [&](const testing::NetnsSandbox& origins) {
    const auto answering = answering_origin(origins);
    ASSERT_TRUE(answering->listening());
    GmediarenderProcess crashing({.interface_name = "gm0", .address = kGmediarenderAddress});
    ASSERT_TRUE(crashing.start()) << crashing.log();
    // Registered under its UDN, as discovery registers it.
    const std::string id = crashing.udn().substr(std::string_view("uuid:").size());
    add_renderer(id, "gmediarender", kGmediarenderAddress, crashing.location(), crashing.control_url(),
                 crashing.connection_manager_url());
    // Discovery and the keepalive as the app runs them: either learns where it answers now.
    auto rt = std::make_shared<runtime::Runtime>(runtime::Options{.worker_threads = 2, .name = "real-moved"});
    auto emitter = std::make_shared<events::RecordingEventEmitter>();
    upnp::discovery_loop(upnp::DiscoveryContext{
        rt, emitter, state_, upnp::no_discovery_listener(),
        corvane::testing::renderer_probes_without_raat(raat_code_signing::records_of(*state_)), {}});
    keepalive::UpnpKeepalive supervision = peer_test::app_keepalive(state_, emitter, keepalive::kUpnpInterval);
    std::jthread loop([&supervision](const std::stop_token& stop) { supervision.run(stop); });

    const Status playing = play_uri(state_->playback(), state_, uri_request(id, answering->base() + "/origin.flac"));
    ASSERT_TRUE(playing) << playing.error().message << "\n" << crashing.log();
    const auto control_url = [&] { return (*state_->lock())->renderers[id].control_url; };
    // The same renderer up again on another port, sitting STOPPED there, as a supervisor
    // restarts a crashed one; the old process is gone once the new one is known.
    GmediarenderProcess restarted({.interface_name = "gm0", .address = kGmediarenderAddress, .port = 49495});
    ASSERT_TRUE(restarted.start()) << restarted.log();
    const auto back = Clock::now();
    while (control_url() != restarted.control_url() && Clock::now() - back < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(control_url(), restarted.control_url()) << "never re-learned at its new port";
    const auto relearned = Clock::now();
    crashing.kill_now();
    const auto told_within = 2 * kMonitorCycle;
    while (!page_->first_after(id, relearned) && Clock::now() - relearned < 4 * told_within) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto told = page_->first_after(id, relearned);
    ASSERT_TRUE(told.has_value()) << "the page heard nothing in " << elapsed_ms_since(relearned) << " ms\n" << restarted.log();
    std::cout << "[measure] re-learned at its new port " << std::chrono::duration_cast<std::chrono::milliseconds>(relearned - back).count()
              << " ms after it was back; the page heard " << told->state << " "
              << std::chrono::duration_cast<std::chrono::milliseconds>(told->at - relearned).count() << " ms later\n";
    EXPECT_EQ(told->state, "STOPPED");
    EXPECT_LE(told->at - relearned, told_within);
    loop.request_stop();
    loop.join();
    rt->shutdown();
  });
  if (!ran) GTEST_SKIP() << "network namespaces need root";
}

TEST_F(RealRenderersPeerTest, a_renderer_that_hung_until_it_left_the_list_is_back_on_it_as_soon_as_it_answers) {
  const bool ran = run_on_lan("real-hung", [&](const testing::NetnsSandbox&) {
    GmediarenderProcess gmediarender({.interface_name = "gm0", .address = kGmediarenderAddress});
    RygelProcess rygel({.interface_name = "ry0", .address = kRygelAddress});
    ASSERT_NO_FATAL_FAILURE(start_both(gmediarender, rygel));
    // A short schedule for the removal; a held renderer's next ordinary probe still comes a
    // whole interval after its removal.
    const keepalive::SupervisionTiming timing{std::chrono::milliseconds(4000)};
    auto emitter = std::make_shared<events::RecordingEventEmitter>();
    keepalive::UpnpKeepalive supervision = peer_test::app_keepalive(state_, emitter, timing.interval);
    std::jthread loop([&supervision](const std::stop_token& stop) { supervision.run(stop); });

    const struct {
      const char* id;
      std::function<void()> freeze;
      std::function<void()> thaw;
    } hung[] = {{"gmediarender", [&] { gmediarender.freeze(); }, [&] { gmediarender.thaw(); }},
                {"rygel", [&] { rygel.freeze(); }, [&] { rygel.thaw(); }}};
    for (const auto& h : hung) {
      SCOPED_TRACE(h.id);
      h.freeze();
      const auto frozen = Clock::now();
      while (registered(h.id) && Clock::now() - frozen < 8 * timing.interval) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      const bool removed = !registered(h.id);
      h.thaw();
      ASSERT_TRUE(removed) << "still listed " << elapsed_ms_since(frozen) << " ms after it hung";
      const auto answering_again = Clock::now();
      while (!registered(h.id) && Clock::now() - answering_again < 2 * timing.interval) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      const auto listed_after = elapsed_ms_since(answering_again);
      std::cout << "[measure] " << h.id << " hung, left the list " << elapsed_ms_since(frozen) - listed_after
                << " ms later and was listed again " << listed_after << " ms after it answered again\n";
      EXPECT_TRUE(registered(h.id));
      EXPECT_LT(listed_after, 1000);
    }
    loop.request_stop();
    loop.join();
  });
  if (!ran) GTEST_SKIP() << "network namespaces need root";
}

}  // namespace
}  // namespace corvane::commands::real_renderers
