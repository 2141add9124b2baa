// Groups over real HTTP against fake peer processes. One made while one of its renderers
// already plays: the playing one is stopped before the calibration, and the measured offsets
// start both members together. One of a UPnP renderer and a BluOS player: the player is handed
// the calibration and then the track, read, sought when it falls behind and stopped, on the
// measured start and on the stored offsets' staggered one. One on an endless origin through the
// proxy: one download serves the measuring and the start, and the group's stop ends it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "advance/multizone.hpp"
#include "advance/multizone_play.hpp"
#include "fake_bluos_process.hpp"
#include "fake_renderer_process.hpp"
#include "local_play_setup.hpp"
#include "proxy/shared_upstream_buffer.hpp"
#include "renderers/bluos/bluos_blocking.hpp"
#include "renderers/bluos/bluos_play.hpp"
#include "renderers/upnp/transport_queries.hpp"
#include "state/app_state_lock.hpp"
#include "support/endless_origin.hpp"
#include "support/netns_sandbox.hpp"
#include "support/tiny_http_server.hpp"
#include "upnp/soap/action.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"

namespace corvane::multizone {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

renderer::Renderer record_for(const std::string& id, const FakeRendererProcess& fake) {
  renderer::Renderer record;
  record.id = id;
  record.name = "Zone " + id;
  record.manufacturer = "Corvane Test Peers";
  record.model = "Fake Renderer 1";
  record.ip = "127.0.0.1";
  record.can_play = true;
  record.control_url = fake.base_url() + "/AVTransport/control";
  return record;
}

// Where an action stands among the events of its own fake. Actions sent one after another
// often arrive within one millisecond, so the order comes from the log's sequence, not its clock.
std::uint64_t arrival(const json& action) { return action["seq"].get<std::uint64_t>(); }

// The instant the fake began to sound `uri`, the last time it did.
std::optional<std::int64_t> heard(const FakeRendererProcess& fake, const std::string& uri) {
  std::optional<std::int64_t> found;
  for (const auto& start : fake.events("track_start")) {
    if (start.value("uri", "") == uri) found = start["at_mono_ms"].get<std::int64_t>();
  }
  return found;
}

TEST(MultizonePeer, a_member_already_playing_is_stopped_before_the_calibration_and_the_group_starts_together) {
  const std::string body(64 * 1024, 'c');
  testing::TinyHttpServer origin([&](const std::string&) -> std::optional<std::string> {
    return testing::TinyHttpServer::answer(200, "OK", body);
  });
  ASSERT_TRUE(origin.listening());
  FakeRendererProcess playing({"--bind", "127.0.0.1", "--no-ssdp", "--name", "Playing"});
  FakeRendererProcess slow({"--bind", "127.0.0.1", "--no-ssdp", "--name", "Slow", "--start-latency-ms", "300"});
  ASSERT_FALSE(playing.base_url().empty());
  ASSERT_FALSE(slow.base_url().empty());

  // Something of its own plays on the first renderer when the group forms.
  const std::string playing_avt = playing.base_url() + "/AVTransport/control";
  ASSERT_TRUE(soap::soap_action(playing_avt, soap::kAvTransportService, "SetAVTransportURI",
                                "<InstanceID>0</InstanceID><CurrentURI>" + origin.base() +
                                    "/own</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>"));
  ASSERT_TRUE(soap::soap_action(playing_avt, soap::kAvTransportService, "Play",
                                "<InstanceID>0</InstanceID><Speed>1</Speed>"));
  ASSERT_EQ(soap::get_transport_state(playing_avt).value_or(""), "PLAYING");

  auto state = std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
  {
    auto locked = state->lock();
    (*locked)->renderers["playing"] = record_for("playing", playing);
    (*locked)->renderers["slow"] = record_for("slow", slow);
  }
  GroupWire wire = GroupWire::real(state->playback().control_url_network());
  wire.sync.save_profiles = [](const state::DeviceSyncProfiles&) -> Status { return {}; };
  OrchestrationTiming timing;
  timing.spin_up = 1500ms;
  MultizonePlayRequest request;
  request.renderers = {{"playing", std::nullopt}, {"slow", std::nullopt}};
  request.uri = origin.base() + "/track";
  request.title = "Group";
  request.format_id = 6;
  request.duration_secs = 30;
  const std::string calibration = origin.base() + "/calibration";
  const auto results = orchestrate_multizone_play(state->transport(), state, request.uri, calibration, request, wire, timing);
  ASSERT_TRUE(results);
  for (const auto& result : *results) EXPECT_TRUE(result.success) << result.renderer_id;

  // The playing renderer was stopped before it was given the calibration; the idle one was not.
  const auto calibration_set = [&](const FakeRendererProcess& fake) -> std::optional<std::uint64_t> {
    for (const auto& set : fake.actions("SetAVTransportURI")) {
      if (set["args"].value("CurrentURI", "") == calibration) return arrival(set);
    }
    return std::nullopt;
  };
  const auto playing_calibration = calibration_set(playing);
  const auto slow_calibration = calibration_set(slow);
  ASSERT_TRUE(playing_calibration && slow_calibration);
  const auto playing_stops = playing.actions("Stop");
  ASSERT_FALSE(playing_stops.empty());
  EXPECT_LT(arrival(playing_stops.front()), *playing_calibration);
  for (const auto& stop : slow.actions("Stop")) EXPECT_GT(arrival(stop), *slow_calibration);

  // The real track sounds on both together: the slow one's latency was measured, not the
  // playing one's head start.
  const auto playing_heard = heard(playing, request.uri);
  const auto slow_heard = heard(slow, request.uri);
  ASSERT_TRUE(playing_heard && slow_heard);
  const auto skew = std::abs(*playing_heard - *slow_heard);
  std::cerr << "group start skew " << skew << " ms\n";
  EXPECT_LT(skew, 100) << "playing " << *playing_heard << " slow " << *slow_heard;

  ASSERT_TRUE(multizone_stop(state, wire));
}

// The targets the player got from the `from`th request on.
std::vector<std::string> targets_since(const FakeBluOsProcess& player, std::size_t from) {
  auto targets = player.targets();
  targets.erase(targets.begin(), targets.begin() + static_cast<std::ptrdiff_t>(std::min(from, targets.size())));
  return targets;
}

std::size_t index_of(const std::vector<std::string>& targets, std::string_view prefix, std::size_t from = 0) {
  for (std::size_t i = from; i < targets.size(); ++i) {
    if (targets[i].starts_with(prefix)) return i;
  }
  return targets.size();
}

TEST(MultizonePeer, a_bluos_member_is_handed_the_track_read_sought_and_stopped_measured_and_staggered) {
  testing::NetnsSandbox sandbox("mz-bluos", {"10.86.0.2/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  sandbox.run([] {
    const std::string body(64 * 1024, 'c');
    testing::TinyHttpServer origin([&](const std::string&) -> std::optional<std::string> {
      return testing::TinyHttpServer::answer(200, "OK", body);
    });
    ASSERT_TRUE(origin.listening());
    FakeRendererProcess lounge({"--bind", "127.0.0.1", "--no-ssdp", "--name", "Lounge"});
    FakeBluOsProcess den({"--bind", "10.86.0.2", "--name", "Den"});
    ASSERT_FALSE(lounge.base_url().empty());
    ASSERT_EQ(den.ready_field("port"), "11000");
    const std::string lounge_avt = lounge.base_url() + "/AVTransport/control";

    auto state = std::make_shared<app_state_lock::AppStateLock>(
        state::AppStateInner{}, corvane::registry::registry_without_listeners(),
        corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
    renderer::Renderer player;
    player.id = "bluesound-10-86-0-2";
    player.name = "Den";
    player.ip = "10.86.0.2";
    player.transport_type = "bluesound";
    player.can_play = true;
    {
      auto locked = state->lock();
      (*locked)->renderers["lounge"] = record_for("lounge", lounge);
      (*locked)->renderers[player.id] = player;
    }
    GroupWire wire = GroupWire::real(state->playback().control_url_network());
    wire.sync.save_profiles = [](const state::DeviceSyncProfiles&) -> Status { return {}; };
    OrchestrationTiming timing;
    timing.spin_up = 1500ms;
    timing.drift.settle = 1s;
    timing.drift.period = 1s;
    MultizonePlayRequest request;
    request.renderers = {{"lounge", std::nullopt}, {player.id, std::nullopt}};
    request.uri = origin.base() + "/track";
    request.title = "Group";
    request.artist = "Band";
    request.album = "Record";
    request.format_id = 6;
    request.duration_secs = 30;
    const std::string calibration = origin.base() + "/calibration";
    const std::string track_play = "/Play?url=" + bluesound::encode_query_value(request.uri);
    const std::string calibration_play = "/Play?url=" + bluesound::encode_query_value(calibration);

    const auto one_start = [&](bool measured) {
      SCOPED_TRACE(measured ? "measured start" : "staggered start");
      const std::size_t from = den.targets().size();
      const auto results =
          orchestrate_multizone_play(state->transport(), state, request.uri, calibration, request, wire, timing);
      ASSERT_TRUE(results) << results.error().message;
      ASSERT_EQ(results->size(), 2u);
      for (const auto& result : *results) {
        EXPECT_TRUE(result.success) << result.renderer_id << ": " << result.error.value_or("");
      }

      // The player's start: on the measured road the calibration, repeated, stopped, then the
      // track without repeat; on the stored offsets the track alone. It fetches what it is given.
      auto targets = targets_since(den, from);
      const std::size_t track_at = index_of(targets, track_play);
      ASSERT_LT(track_at, targets.size()) << ::testing::PrintToString(targets);
      EXPECT_EQ(targets[track_at].find("repeat=1"), std::string::npos) << targets[track_at];
      EXPECT_NE(targets[track_at].find("&title=Group&artist=Band&album=Record"), std::string::npos)
          << targets[track_at];
      const std::size_t calibration_at = index_of(targets, calibration_play);
      if (measured) {
        ASSERT_LT(calibration_at, track_at) << ::testing::PrintToString(targets);
        EXPECT_TRUE(targets[calibration_at].ends_with("&repeat=1")) << targets[calibration_at];
        EXPECT_LT(index_of(targets, "/Status", calibration_at), track_at) << "its ticks were not read";
        EXPECT_LT(index_of(targets, "/Stop", calibration_at), track_at) << "the calibration was not stopped";
        const auto profiles = (*state->lock())->sync_profiles;
        EXPECT_TRUE(sync::all_targets_have_profiles(profiles, {sync_target_of(player)}));
      } else {
        EXPECT_EQ(calibration_at, targets.size()) << "measured again";
      }
      bool fetched = false;
      for (int i = 0; i < 50 && !fetched; ++i) {
        for (const auto& fetch : den.events("fetch")) {
          fetched = fetched || (fetch.value("url", "") == request.uri && fetch.value("bytes", 0u) == body.size());
        }
        if (!fetched) std::this_thread::sleep_for(100ms);
      }
      EXPECT_TRUE(fetched) << "the player did not fetch the track";

      // Held back to its start while the renderer plays on, the player is sought to the group.
      for (const auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
        const auto at = soap::get_position_info(lounge_avt);
        if (at && at->rel_time_ms >= 4000) break;
        std::this_thread::sleep_for(100ms);
      }
      const std::size_t held_at = den.targets().size();
      ASSERT_TRUE(bluesound::seek_blocking(player.ip, 0));
      std::optional<int> sought;
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!sought && std::chrono::steady_clock::now() < deadline) {
        for (const auto& target : targets_since(den, held_at)) {
          // Past the test's own hold.
          if (target.starts_with("/Play?seek=") && target != "/Play?seek=0") sought = std::stoi(target.substr(11));
        }
        if (!sought) std::this_thread::sleep_for(100ms);
      }
      ASSERT_TRUE(sought) << ::testing::PrintToString(targets_since(den, held_at));
      EXPECT_GE(*sought, 3) << "sought to where the renderer plays";

      const std::size_t stop_from = den.targets().size();
      ASSERT_TRUE(multizone_stop(state, wire));
      const auto after = targets_since(den, stop_from);
      EXPECT_LT(index_of(after, "/Stop"), after.size()) << ::testing::PrintToString(after);
    };
    one_start(true);
    one_start(false);
  });
}

// A live stream played as a group through the proxy: without calibration audio the members are
// measured on the stream itself, stopped, and started on it again from byte 0, all from the one
// download of the origin; the group's stop cuts that download off, lets go of its bytes and
// leaves the proxy no buffer.
TEST(MultizonePeer, a_group_on_an_endless_origin_is_served_by_one_download_that_its_stop_ends) {
  proxy::testing::OriginLan lan;
  if (!lan.available()) GTEST_SKIP() << "network namespaces need root";
  proxy::testing::EndlessOrigin origin(lan);
  FakeRendererProcess first({"--bind", "127.0.0.1", "--no-ssdp", "--name", "First"});
  FakeRendererProcess second({"--bind", "127.0.0.1", "--no-ssdp", "--name", "Second", "--start-latency-ms", "200"});
  ASSERT_FALSE(first.base_url().empty());
  ASSERT_FALSE(second.base_url().empty());
  auto state = std::make_shared<app_state_lock::AppStateLock>(
      state::AppStateInner{}, corvane::registry::registry_without_listeners(),
      corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
  commands::local_play_setup::start_proxy(state);
  const auto sessions = (*state->lock())->proxy_sessions;
  {
    auto locked = state->lock();
    (*locked)->renderers["first"] = record_for("first", first);
    (*locked)->renderers["second"] = record_for("second", second);
  }
  GroupWire wire = GroupWire::real_through_proxy_of(state, state->playback().control_url_network());
  wire.sync.save_profiles = [](const state::DeviceSyncProfiles&) -> Status { return {}; };
  OrchestrationTiming timing;
  timing.spin_up = 1500ms;
  MultizonePlayRequest request;
  request.renderers = {{"first", std::nullopt}, {"second", std::nullopt}};
  request.uri = origin.url();
  request.title = "Live";
  request.format_id = 6;
  request.duration_secs = 600;
  const auto results = multizone_play(state->transport(), state, request, wire, timing);
  ASSERT_TRUE(results) << results.error().message;
  for (const auto& result : *results) {
    EXPECT_TRUE(result.success) << result.renderer_id << ": " << result.error.value_or("");
  }

  proxy::SharedBufferHandle buffer;
  for (const auto& [id, session] : *sessions->lock()) {
    if (session.shared_upstream) buffer = session.shared_upstream;
  }
  ASSERT_TRUE(buffer);
  const auto group_fetches = [&](const FakeRendererProcess& fake) {
    std::size_t from_the_start = 0;
    for (const auto& fetch : fake.events("fetch_start")) {
      if (fetch.value("url", "").find("/stream/") != std::string::npos && fetch["range"].is_null()) ++from_the_start;
    }
    return from_the_start;
  };
  EXPECT_GE(group_fetches(first), 2u) << "measured, then started again from byte 0";
  EXPECT_GE(group_fetches(second), 2u) << "measured, then started again from byte 0";
  EXPECT_EQ(origin.connections(), 1u);

  ASSERT_TRUE(multizone_stop(state, GroupWire::real(state->playback().control_url_network())));
  EXPECT_TRUE(buffer->is_closed());
  EXPECT_EQ(buffer->held_bytes(), 0u);
  EXPECT_EQ(proxy::multizone_buffer_count(*sessions->lock()), 0u);
  EXPECT_TRUE(origin.wait_for_hang_ups(origin.connections(), 30s)) << "the group's download outlived its stop";
}

}  // namespace
}  // namespace corvane::multizone
