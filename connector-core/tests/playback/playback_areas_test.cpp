#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "playback/play_uri.hpp"
#include "registry/registry_listener.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"
#include "state/device_files.hpp"

namespace corvane::commands {
namespace {

constexpr const char* kOutputId = "local-native:card";

// The computer's own output, taking every play; it writes down what the play road tells it of
// the output, the monitors, the session and the field reports.
class RecordingOutputListener : public playback::ExclusiveOutput,
                                public playback::TransportMonitors,
                                public playback::PlayAdvance,
                                public playback::FieldReports {
 public:
  Status exclusive_play_url(const playback::SharedState&, const renderer::Renderer& renderer,
                            std::string_view uri, std::uint32_t rate, std::uint32_t, bool) override {
    played.push_back(renderer.id + " " + std::string(uri) + " @" + std::to_string(rate));
    return {};
  }
  bool should_skip_play_uri_exclusive_reopen(const playback::SharedState&, std::string_view uri) override {
    if (goes_live_after_first_look && ++looks >= 2) live_source = std::string(uri);
    return live_source == uri;
  }
  void stop_local_exclusive_playback(const playback::SharedState&) override { ++stops; }

  void abort_all_transport_monitors(const playback::SharedState&, std::string_view reason) override {
    aborted.emplace_back(reason);
  }
  void start_transport_monitor(const playback::SharedState&, const playback::MonitorStart&) override {}
  void start_exclusive_evidence_monitor(const playback::SharedState&, std::string_view renderer_id,
                                        std::uint32_t) override {
    evidence_monitors.emplace_back(renderer_id);
  }
  void arm_transport_monitor_for_renderer(const playback::SharedState&, const renderer::Renderer&, std::uint32_t,
                                          std::string_view) override {}
  void clear_track_end_session(const playback::SharedState&, std::string_view) override {}

  void note_last_playback_session(std::string_view id, std::string_view, std::string_view) override {
    sessions.emplace_back(id);
  }
  bool take_plain_advance_pending(const playback::SharedState&, std::string_view) override { return false; }
  void spawn_plain_advance_confirm(const playback::SharedState&, std::string_view, std::optional<std::string>,
                                   const playback_strategy::TrackParams&) override {}

  void send_field_report(const playback::SharedState&, const renderer::Renderer& renderer, bool success,
                         std::optional<std::string>) override {
    reports.push_back(renderer.id + (success ? " ok" : " failed"));
  }
  void flush_listening_field_report_for(const playback::SharedState&, std::string_view) override {}

  std::string live_source;  // what the output plays now, as it answers the reopen question
  bool goes_live_after_first_look = false;
  int looks = 0;
  int stops = 0;
  std::vector<std::string> played;
  std::vector<std::string> aborted;
  std::vector<std::string> sessions;
  std::vector<std::string> evidence_monitors;
  std::vector<std::string> reports;
};

// A play road whose output, monitors, advance and field reports are all `listener`.
std::shared_ptr<playback::PlaybackAreas> playback_heard_by(const std::shared_ptr<RecordingOutputListener>& listener) {
  playback::PlaybackAreas::Parts parts;
  parts.exclusive_output = listener;
  parts.monitors = listener;
  parts.advance = listener;
  parts.field_reports = listener;
  return std::make_shared<playback::PlaybackAreas>(std::move(parts));
}

class PlayListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-play-listener-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(home_dir_); }

  std::shared_ptr<app_state_lock::AppStateLock> state_with_output(
      std::shared_ptr<playback::PlaybackAreas> playback) const {
    auto state = std::make_shared<app_state_lock::AppStateLock>(
        state::AppStateInner{}, registry::registry_without_listeners(), std::move(playback),
        transport::transport_without_parts(), home_dir_ / ".corvane");
    renderer::Renderer output;
    output.id = kOutputId;
    output.name = "USB DAC";
    output.transport_type = "local-native";
    (*state->lock())->renderers[output.id] = output;
    return state;
  }

  static Status play_on(const std::shared_ptr<app_state_lock::AppStateLock>& state, const std::string& uri) {
    PlayOptions options;
    options.wire.sleep = [](std::chrono::milliseconds, const play_wire::Cancellation&) { return true; };
    PlayUriRequest request;
    request.renderer_id = kOutputId;
    request.uri = uri;
    request.format_id = 27;
    return play_uri(state->playback(), state, request, options);
  }

  std::filesystem::path home_dir_;
};

TEST_F(PlayListenerTest, a_play_reports_to_the_listener_its_state_was_built_with) {
  const auto listener = std::make_shared<RecordingOutputListener>();
  const auto state = state_with_output(playback_heard_by(listener));

  const auto played = play_on(state, "http://127.0.0.1:1/stream/a.flac");
  ASSERT_TRUE(played) << played.error().message;

  EXPECT_EQ(listener->played, std::vector<std::string>{"local-native:card http://127.0.0.1:1/stream/a.flac @192000"});
  EXPECT_EQ(listener->aborted, std::vector<std::string>{"play_uri URI load"});
  EXPECT_EQ(listener->sessions, std::vector<std::string>{kOutputId});
  EXPECT_EQ(listener->evidence_monitors, std::vector<std::string>{kOutputId});
  EXPECT_EQ(listener->reports, std::vector<std::string>{"local-native:card ok"});
  EXPECT_EQ((*state->lock())->active_renderer_id, std::optional<std::string>(kOutputId));
}

TEST_F(PlayListenerTest, a_play_of_the_live_exclusive_source_keeps_the_output_and_another_stops_it_first) {
  const auto listener = std::make_shared<RecordingOutputListener>();
  const auto state = state_with_output(playback_heard_by(listener));
  listener->live_source = "http://127.0.0.1:1/stream/a.flac";

  ASSERT_TRUE(play_on(state, listener->live_source));
  EXPECT_EQ(listener->stops, 0);
  EXPECT_TRUE(listener->played.empty());
  EXPECT_TRUE(listener->aborted.empty());
  EXPECT_EQ((*state->lock())->active_renderer_id, std::optional<std::string>(kOutputId));

  ASSERT_TRUE(play_on(state, "http://127.0.0.1:1/stream/b.flac"));
  EXPECT_EQ(listener->stops, 1);
  EXPECT_EQ(listener->played, std::vector<std::string>{"local-native:card http://127.0.0.1:1/stream/b.flac @192000"});
}

TEST_F(PlayListenerTest, a_session_gone_live_on_the_uri_between_the_two_looks_is_not_stopped) {
  const auto listener = std::make_shared<RecordingOutputListener>();
  const auto state = state_with_output(playback_heard_by(listener));
  listener->goes_live_after_first_look = true;

  ASSERT_TRUE(play_on(state, "http://127.0.0.1:1/stream/a.flac"));
  EXPECT_EQ(listener->stops, 0);
  EXPECT_EQ(listener->played.size(), 1u) << "the play goes on";
}

TEST_F(PlayListenerTest, two_states_each_play_only_through_their_own_listener) {
  const auto listener = std::make_shared<RecordingOutputListener>();
  const auto with_output = state_with_output(playback_heard_by(listener));
  const auto without_output = state_with_output(playback::playback_without_parts());

  const auto refused = play_on(without_output, "http://127.0.0.1:1/stream/b.flac");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, playback::kExclusiveUnavailable);
  EXPECT_TRUE(listener->played.empty()) << "a state without an output never reaches another state's";
  EXPECT_TRUE(listener->reports.empty());
  EXPECT_FALSE((*without_output->lock())->active_renderer_id.has_value());

  ASSERT_TRUE(play_on(with_output, "http://127.0.0.1:1/stream/c.flac"));
  EXPECT_EQ(listener->played.size(), 1u);
}

}  // namespace
}  // namespace corvane::commands
