// A group made while one of its renderers already plays, over real HTTP against fake renderer
// processes: the playing one is stopped before the calibration, and the measured offsets start
// both members together.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "advance/multizone.hpp"
#include "advance/multizone_play.hpp"
#include "fake_renderer_process.hpp"
#include "renderers/upnp/transport_queries.hpp"
#include "state/app_state_lock.hpp"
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

}  // namespace
}  // namespace corvane::multizone
