#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/scripted_play_wire.hpp"
#include "support/transport_test_support.hpp"
#include "playback/exclusive_play_events.hpp"
#include "registry/raat_code_signing.hpp"
#include "transport/exclusive_evidence_monitor.hpp"
#include "transport/exclusive_playback_events.hpp"
#include "transport/transport_commands.hpp"
#include "transport/transport_areas.hpp"
#include "transport/volume_commands.hpp"

namespace corvane::commands {
namespace {

using play_test::ScriptedRenderer;
using transport_test::put;
using transport_test::upnp_renderer;

// Records what the transport commands tell it; every command it is asked succeeds.
class RecordingTransportParts final : public transport::ExclusiveOutputControl,
                                      public bluesound::BluosControl,
                                      public raat::RaatControl,
                                      public transport::ListeningReports {
 public:
  Status exclusive_pause() override { return record("exclusive_pause"); }
  Status exclusive_resume() override { return record("exclusive_resume"); }
  Status exclusive_stop() override { return record("exclusive_stop"); }
  transport::ExclusivePlaybackState exclusive_state() override { return {}; }
  std::optional<std::string> take_pending_open_report() override { return std::nullopt; }
  std::optional<std::string> take_zone_badge_reason() override { return std::nullopt; }
  Status bluos_http_get(const std::string& url) override { return record("bluos_http_get " + url); }
  Status bluos_stop(const std::string& ip) override { return record("bluos_stop " + ip); }
  Status bluos_seek(const std::string& ip, std::uint32_t seconds) override {
    return record("bluos_seek " + ip + " " + std::to_string(seconds));
  }
  void flush_listening_field_report_for(const transport::SharedState&,
                                        std::string_view renderer_id) override {
    (void)record("flush " + std::string(renderer_id));
  }
  // The BluOS player reads 33, the RAAT device 44.
  Result<std::optional<std::uint8_t>> bluos_status_volume(const std::string& ip, std::chrono::milliseconds) override {
    (void)record("bluos_status_volume " + ip);
    return std::optional<std::uint8_t>(33);
  }
  Status bluos_set_volume(const std::string& ip, std::uint8_t volume) override {
    return record("bluos_set_volume " + ip + " " + std::to_string(volume));
  }
  Result<std::uint8_t> raat_get_volume(const raat_code_signing::SharedCodeSigningRecords& signing,
                                       const std::string& ip, std::uint16_t port) override {
    note_signing(signing);
    (void)record("raat_get_volume " + ip + ":" + std::to_string(port));
    return std::uint8_t{44};
  }
  Status raat_set_volume(const raat_code_signing::SharedCodeSigningRecords& signing, const std::string& ip,
                         std::uint16_t port, std::uint8_t volume) override {
    note_signing(signing);
    return record("raat_set_volume " + ip + ":" + std::to_string(port) + " " + std::to_string(volume));
  }
  std::optional<std::uint16_t> raat_discover_port(const raat_code_signing::SharedCodeSigningRecords&,
                                                  const std::string&) override {
    return std::nullopt;
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The code-signing records each RAAT volume call was given.
  std::vector<const raat_code_signing::CodeSigningRecords*> signing_seen() const {
    std::lock_guard lock(mutex_);
    return signing_seen_;
  }

 private:
  Status record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    return {};
  }

  void note_signing(const raat_code_signing::SharedCodeSigningRecords& signing) {
    std::lock_guard lock(mutex_);
    signing_seen_.push_back(signing.get());
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<const raat_code_signing::CodeSigningRecords*> signing_seen_;
};

// A state whose transport side has the recording parts.
std::shared_ptr<app_state_lock::AppStateLock> state_heard_by(const std::shared_ptr<RecordingTransportParts>& parts) {
  return transport_test::make_state(std::make_shared<transport::TransportAreas>(
      transport_events::no_event_roads(), std::make_shared<transport_tasks::TaskRuntime>(),
      transport::TransportAreas::Parts{
          .exclusive_output = parts, .bluos = parts, .raat = parts, .listening_reports = parts}));
}

renderer::Renderer family_renderer(std::string id, std::string transport_type, std::string ip) {
  auto r = upnp_renderer(std::move(id));
  r.transport_type = std::move(transport_type);
  r.ip = std::move(ip);
  return r;
}

TEST(TransportListener, each_state_tells_only_its_own_listener) {
  const auto first_listener = std::make_shared<RecordingTransportParts>();
  const auto second_listener = std::make_shared<RecordingTransportParts>();
  const auto first = state_heard_by(first_listener);
  const auto second = state_heard_by(second_listener);
  put(*first, family_renderer("local-native:card", "local-native", "127.0.0.1"));
  put(*second, family_renderer("bluesound-10-0-0-9", "bluesound", "10.0.0.9"));
  ScriptedRenderer renderer;

  ASSERT_TRUE(stop(first->transport(), first->playback().control_url_network(), first, "local-native:card", renderer.wire()));
  ASSERT_TRUE(pause(second->transport(), second->playback().control_url_network(), second, "bluesound-10-0-0-9", renderer.wire()));
  ASSERT_TRUE(seek(second->transport(), second->playback().control_url_network(), second, "bluesound-10-0-0-9", 42, renderer.wire()));

  EXPECT_EQ(first_listener->calls(), (std::vector<std::string>{"exclusive_stop", "flush local-native:card"}));
  EXPECT_EQ(second_listener->calls(),
            (std::vector<std::string>{"bluos_http_get http://10.0.0.9:11000/Pause", "flush bluesound-10-0-0-9",
                                      "bluos_seek 10.0.0.9 42"}));
  EXPECT_EQ(renderer.count("Stop") + renderer.count("Pause") + renderer.count("Seek"), 0);
}

TEST(TransportListener, without_the_areas_a_command_answers_its_familys_not_available_yet) {
  struct Case {
    std::string transport_type;
    std::string_view unavailable;
  };
  const Case cases[] = {
      {"local-native", transport::kExclusiveUnavailable},
      {"bluesound", transport::kBluosUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport_type);
    const auto state = transport_test::make_state();
    put(*state, family_renderer("zone", c.transport_type, "10.0.0.9"));
    ScriptedRenderer renderer;
    const auto stopped = stop(state->transport(), state->playback().control_url_network(), state, "zone", renderer.wire());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, c.unavailable);
    const auto paused = pause(state->transport(), state->playback().control_url_network(), state, "zone", renderer.wire());
    ASSERT_FALSE(paused);
    EXPECT_EQ(paused.error().message, c.unavailable);
  }
}

TEST(TransportListener, volume_commands_read_and_set_through_their_states_family_clients) {
  const auto listener = std::make_shared<RecordingTransportParts>();
  const auto state = state_heard_by(listener);
  put(*state, family_renderer("bluesound-10-0-0-19", "bluesound", "10.0.0.19"));
  auto raat = family_renderer("raat-volume-zone", "upnp", "10.0.0.18");
  raat.raat_port = 9200;
  put(*state, raat);
  ScriptedRenderer renderer;

  EXPECT_EQ(get_volume(state->transport(), state, "bluesound-10-0-0-19", renderer.wire()).value_or(0), 33);
  EXPECT_EQ(get_volume(state->transport(), state, "raat-volume-zone", renderer.wire()).value_or(0), 44);
  ASSERT_TRUE(execute_volume(state->transport(), state, "bluesound-10-0-0-19", 20, renderer.wire()));
  ASSERT_TRUE(execute_volume(state->transport(), state, "raat-volume-zone", 21, renderer.wire()));
  EXPECT_EQ(listener->calls(),
            (std::vector<std::string>{"bluos_status_volume 10.0.0.19", "raat_get_volume 10.0.0.18:9200",
                                      "bluos_set_volume 10.0.0.19 20", "raat_set_volume 10.0.0.18:9200 21"}));
  // A refusal the RAAT client notes must land in the records of this state, which fold the
  // renderer to fixed volume.
  const auto* own = raat_code_signing::records_of(*state).get();
  EXPECT_EQ(listener->signing_seen(), (std::vector<const raat_code_signing::CodeSigningRecords*>{own, own}));
  EXPECT_EQ(renderer.count("GetVolume") + renderer.count("SetVolume"), 0);

  // Without the clients the BluOS player answers "not available yet".
  const auto bare = transport_test::make_state();
  put(*bare, family_renderer("bluesound-10-0-0-19", "bluesound", "10.0.0.19"));
  const auto refused = execute_volume(bare->transport(), bare, "bluesound-10-0-0-19", 20, renderer.wire());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, transport::kBluosUnavailable);
}

// An exclusive output holding one pending zone-badge reason.
class BadgeOutput final : public transport::ExclusiveOutputControl {
 public:
  Status exclusive_pause() override { return {}; }
  Status exclusive_resume() override { return {}; }
  Status exclusive_stop() override { return {}; }
  transport::ExclusivePlaybackState exclusive_state() override { return {}; }
  std::optional<std::string> take_pending_open_report() override { return std::nullopt; }
  std::optional<std::string> take_zone_badge_reason() override { return std::exchange(reason, std::nullopt); }
  std::optional<std::string> reason = "device busy";
};

TEST(TransportListener, exclusive_start_events_take_the_zone_badge_reason_of_their_listener_once) {
  namespace events = transport_events::exclusive_playback_events;
  transport_test::RecordingWebview webview;
  const auto transport = webview.transport({.exclusive_output = std::make_shared<BadgeOutput>()});
  auto& listener = *transport;
  events::emit_exclusive_playback_started(listener, "local-native:card", 96000, 24, false, true);
  events::emit_exclusive_playback_start_failed(listener, "local-native:card", "open failed", 96000, 24, false, true);
  const auto started = webview.events("exclusive-playback-started");
  const auto failed = webview.events("exclusive-playback-start-failed");
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(started[0].payload["fallbackReason"], "device busy");
  EXPECT_EQ(started[0].payload["outputMode"], "shared");
  EXPECT_TRUE(failed[0].payload["fallbackReason"].is_null());
}

TEST(TransportListener, the_play_roads_exclusive_start_and_its_failure_reach_the_web_view_in_order) {
  // A failed start also leaves the renderer STOPPED; neither is a format transition or a
  // shared fallback.
  transport_test::RecordingWebview webview;
  const auto transport = webview.transport();
  playback::ExclusivePlayEvents& play_road = *transport;
  play_road.exclusive_playback_started("local-native:card", 96000, 24);
  play_road.exclusive_playback_start_failed("local-native:card", "device busy", 44100, 16);
  const auto events = webview.events();
  std::vector<std::string> names;
  for (const auto& event : events) names.push_back(event.name);
  ASSERT_EQ(names, (std::vector<std::string>{"exclusive-playback-started", "exclusive-playback-start-failed",
                                             "transport-state-changed"}));
  EXPECT_EQ(events[0].payload["sampleRate"], 96000);
  EXPECT_EQ(events[0].payload["bitDepth"], 24);
  EXPECT_EQ(events[0].payload["formatTransition"], false);
  EXPECT_EQ(events[0].payload["outputMode"], "exclusive");
  EXPECT_EQ(events[1].payload["reason"], "device busy");
  EXPECT_EQ(events[1].payload["sampleRate"], 44100);
  EXPECT_EQ(events[1].payload["outputMode"], "exclusive");
  EXPECT_EQ(events[2].payload["rendererId"], "local-native:card");
  EXPECT_EQ(events[2].payload["state"], "STOPPED");
}

// An exclusive engine that never starts and holds the report of its last open.
class NeverStartedOutput final : public transport::ExclusiveOutputControl {
 public:
  Status exclusive_pause() override { return {}; }
  Status exclusive_resume() override { return {}; }
  Status exclusive_stop() override { return {}; }
  transport::ExclusivePlaybackState exclusive_state() override { return {false, true, false}; }
  std::optional<std::string> take_pending_open_report() override { return std::exchange(report, std::nullopt); }
  std::optional<std::string> take_zone_badge_reason() override { return std::nullopt; }
  std::optional<std::string> report = R"({"sampleRate":96000,"bitDepth":24})";
};

TEST(TransportListener, the_exclusive_evidence_monitor_reads_the_engine_and_open_report_of_its_states_output) {
  // With the output, a start that never comes fails once with the open's format; without it the
  // engine reads as absent and the failure carries no format.
  struct Case {
    std::string name;
    bool with_output;
    std::uint32_t sample_rate;
  };
  for (const auto& c : {Case{"with", true, 96000}, Case{"without", false, 0}}) {
    SCOPED_TRACE(c.name);
    transport_test::RecordingWebview webview;
    transport::TransportAreas::Parts parts;
    if (c.with_output) parts.exclusive_output = std::make_shared<NeverStartedOutput>();
    const auto state = transport_test::make_state(webview.transport(parts));
    const auto start = ExclusiveEvidenceMonitor::Clock::now();
    ExclusiveEvidenceMonitor monitor(state->transport(), state, "local-native:card", 0, start);
    EXPECT_EQ(monitor.cycle(start + kNeverStartedLimit - std::chrono::seconds(1)), ExclusiveEvidenceMonitor::Next::Continue);
    EXPECT_TRUE(webview.events("exclusive-playback-start-failed").empty());
    (void)monitor.cycle(start + kNeverStartedLimit);
    (void)monitor.cycle(start + kNeverStartedLimit + std::chrono::seconds(3));
    const auto failed = webview.events("exclusive-playback-start-failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].payload["sampleRate"], c.sample_rate);
    EXPECT_EQ(failed[0].payload["reason"], kNeverStartedReason);
    EXPECT_EQ(webview.events("transport-state-changed").back().payload["state"], "STOPPED");
  }
}

}  // namespace
}  // namespace corvane::commands
