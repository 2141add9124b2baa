// The play road over real HTTP against fake renderer processes: the strategy ladder moving on
// after failing rungs and remembering the winner, a hung renderer failing within the ladder's
// limits without a late request while another renderer plays, the same track set again once
// the renderer stopped, a newer URI superseding a running play, the start offset, and the
// OpenHome path.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "advance/setnext_boundary_handler.hpp"
#include "common/http_client.hpp"
#include "fake_renderer_process.hpp"
#include "playback/play_attempts.hpp"
#include "playback/play_reports.hpp"
#include "playback/play_uri.hpp"
#include "renderers/upnp/transport_queries.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"
#include "upnp/soap/action.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"

namespace corvane::commands {
namespace {

using namespace std::chrono_literals;

class PlayRoadPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    char pattern[] = "/tmp/corvane-play-road-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
    ::setenv("HOME", home_.c_str(), 1);
    state_ = std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
  }
  void TearDown() override {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

  // Registers the fake under `id`, driven through AVTransport (or OpenHome only).
  void add_renderer(const std::string& id, const FakeRendererProcess& fake, bool openhome_only = false) {
    const std::string base = fake.base_url();
    renderer::Renderer record;
    record.id = id;
    record.name = "Fake " + id;
    record.manufacturer = "Corvane Test Peers";
    record.model = "Fake Renderer 1";
    record.ip = "127.0.0.1";
    record.can_play = true;
    if (openhome_only) {
      record.openhome_playlist_url = base + "/Playlist/control";
      record.transport_type = "openhome";
    } else {
      record.control_url = base + "/AVTransport/control";
    }
    auto locked = state_->lock();
    (*locked)->renderers[id] = record;
  }

  PlayUriRequest request_for(const std::string& id, const std::string& uri) {
    PlayUriRequest request;
    request.renderer_id = id;
    request.uri = uri;
    request.title = "Track";
    request.artist = "Artist";
    request.album = "Album";
    request.format_id = 6;
    request.duration_secs = 200;
    return request;
  }

  std::string device_settings_text() {
    std::ifstream in(std::filesystem::path(home_) / ".corvane" / "device_settings.json");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::optional<std::string> saved_home_;
  std::string home_;
  std::shared_ptr<app_state_lock::AppStateLock> state_;
};

TEST_F(PlayRoadPeerTest, ladder_moves_on_after_failing_rungs_and_tries_the_winner_first_next_time) {
  FakeRendererProcess fake({"--bind", "127.0.0.1", "--no-ssdp", "--name", "Ladder"});
  ASSERT_TRUE(fake.configure("fault-once=SetAVTransportURI=714\n"));
  add_renderer("ladder", fake);
  // No proxy runs here, so every rung hands the renderer the track's URL: the direct rung would
  // send the first rung's request again, and the rung after the failed one is the simple form.
  ASSERT_TRUE(play_uri(state_->playback(), state_, request_for("ladder", "http://127.0.0.1:9/one.flac")));
  EXPECT_EQ(fake.status()["transport_state"], "PLAYING");
  EXPECT_EQ(fake.action_count("SetAVTransportURI"), 2);
  EXPECT_NE(device_settings_text().find("SimpleMetadataProxied"), std::string::npos) << device_settings_text();

  playback_strategy::PlayRun run;
  playback_strategy::TrackParams track;
  track.uri = "http://127.0.0.1:9/two.flac";
  auto second = playback_strategy::attempt_play_with_retry(state_, "ladder", track, run);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, "SimpleMetadataProxied:1");
  auto locked = state_->lock();
  const auto& record = (*locked)->renderers.at("ladder");
  EXPECT_EQ(record.last_uri, "http://127.0.0.1:9/two.flac");
  ASSERT_TRUE(record.last_uri_metadata);
  EXPECT_NE(record.last_uri_metadata->find("&lt;DIDL-Lite"), std::string::npos) << *record.last_uri_metadata;
}

TEST_F(PlayRoadPeerTest, hung_renderer_fails_within_the_limits_sends_nothing_late_and_holds_up_no_other_play) {
  FakeRendererProcess hung({"--bind", "127.0.0.1", "--no-ssdp", "--name", "Hung", "--hang", "*"});
  FakeRendererProcess healthy({"--bind", "127.0.0.1", "--no-ssdp", "--name", "Healthy"});
  add_renderer("hung", hung);
  add_renderer("healthy", healthy);
  PlayOptions options;
  options.limits.budget = 1200ms;
  options.limits.slice_after_budget = 150ms;
  options.limits.chain_limit = 2000ms;
  options.retry_delays = {0ms, 0ms, 0ms};

  const auto started = std::chrono::steady_clock::now();
  auto hung_play = std::async(std::launch::async, [&] {
    return play_uri(state_->playback(), state_, request_for("hung", "http://127.0.0.1:9/hung.flac"), options);
  });
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(play_uri(state_->playback(), state_, request_for("healthy", "http://127.0.0.1:9/ok.flac"), options));
  EXPECT_EQ(healthy.status()["transport_state"], "PLAYING");
  EXPECT_EQ(hung_play.wait_for(0s), std::future_status::timeout) << "the hung play ended before the healthy one";

  const Status failed = hung_play.get();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("Cannot play to 'Fake hung'"), std::string::npos) << failed.error().message;
  // Three tries of the play road, each at most the chain limit plus one attempt's budget.
  EXPECT_LT(took, 3 * (options.limits.chain_limit + options.limits.budget + 1s));
  const auto sent = hung.status()["action_counts"];
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(hung.status()["action_counts"], sent) << "a cancelled attempt sent a late request";
}

TEST_F(PlayRoadPeerTest, same_track_is_set_again_once_the_renderer_stopped) {
  FakeRendererProcess fake({"--bind", "127.0.0.1", "--no-ssdp"});
  add_renderer("same", fake);
  const auto request = request_for("same", "http://127.0.0.1:9/same.flac");
  ASSERT_TRUE(play_uri(state_->playback(), state_, request));
  ASSERT_TRUE(play_uri(state_->playback(), state_, request));
  EXPECT_EQ(fake.action_count("SetAVTransportURI"), 1) << "still playing: the set is suppressed";
  ASSERT_TRUE(soap::soap_action(fake.base_url() + "/AVTransport/control", soap::kAvTransportService, "Stop",
                                "<InstanceID>0</InstanceID>"));
  ASSERT_TRUE(play_uri(state_->playback(), state_, request));
  EXPECT_EQ(fake.action_count("SetAVTransportURI"), 2);
  EXPECT_EQ(fake.status()["transport_state"], "PLAYING");
}

TEST_F(PlayRoadPeerTest, newer_uri_supersedes_the_running_play_and_identical_uri_shares_its_result) {
  FakeRendererProcess fake({"--bind", "127.0.0.1", "--no-ssdp", "--start-ms", "2500"});
  add_renderer("zone", fake);
  auto first = std::async(std::launch::async, [&] { return play_uri(state_->playback(), state_, request_for("zone", "http://127.0.0.1:9/a.flac")); });
  std::this_thread::sleep_for(300ms);
  auto twin = std::async(std::launch::async, [&] { return play_uri(state_->playback(), state_, request_for("zone", "http://127.0.0.1:9/a.flac")); });
  std::this_thread::sleep_for(300ms);
  const Status second = play_uri(state_->playback(), state_, request_for("zone", "http://127.0.0.1:9/b.flac"));
  const Status first_result = first.get();
  const Status twin_result = twin.get();
  ASSERT_TRUE(second) << second.error().message;
  ASSERT_FALSE(first_result);
  EXPECT_EQ(first_result.error().message, kSupersededText);
  ASSERT_FALSE(twin_result);
  EXPECT_EQ(twin_result.error().message, kSupersededText);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(fake.status()["current_uri"], "http://127.0.0.1:9/b.flac");
  auto locked = state_->lock();
  EXPECT_EQ((*locked)->renderers.at("zone").last_uri, "http://127.0.0.1:9/b.flac");
  EXPECT_EQ((*locked)->active_renderer_id, "zone");
}

TEST_F(PlayRoadPeerTest, start_offset_is_sought_after_playing_from_two_seconds_on) {
  FakeRendererProcess fake({"--bind", "127.0.0.1", "--no-ssdp"});
  add_renderer("seek", fake);
  auto request = request_for("seek", "http://127.0.0.1:9/s1.flac");
  request.start_seconds = 1;
  ASSERT_TRUE(play_uri(state_->playback(), state_, request));
  EXPECT_EQ(fake.action_count("Seek"), 0);
  request.uri = "http://127.0.0.1:9/s2.flac";
  request.start_seconds = 30;
  ASSERT_TRUE(play_uri(state_->playback(), state_, request));
  EXPECT_EQ(fake.action_count("Seek"), 1);
}

TEST_F(PlayRoadPeerTest, openhome_playlist_path_replaces_the_playlist_and_plays) {
  FakeRendererProcess fake({"--bind", "127.0.0.1", "--no-ssdp", "--openhome"});
  add_renderer("oh", fake, true);
  ASSERT_TRUE(play_uri(state_->playback(), state_, request_for("oh", "http://127.0.0.1:9/oh.flac")));
  EXPECT_EQ(fake.action_count("DeleteAll"), 1);
  EXPECT_EQ(fake.action_count("Insert"), 1);
  EXPECT_EQ(fake.action_count("SeekId"), 1);
  EXPECT_EQ(fake.action_count("SetAVTransportURI"), 0);
}

TEST_F(PlayRoadPeerTest, renderer_that_never_plays_gets_the_users_text_within_the_limits) {
  FakeRendererProcess fake({"--bind", "127.0.0.1", "--no-ssdp", "--never-play"});
  add_renderer("never", fake);
  PlayOptions options;
  options.limits.budget = 1500ms;
  options.limits.slice_after_budget = 150ms;
  options.limits.evidence_ceiling = 2500ms;
  options.limits.chain_limit = 3000ms;
  options.retry_delays = {0ms, 0ms, 0ms};
  const Status failed = play_uri(state_->playback(), state_, request_for("never", "http://127.0.0.1:9/never.flac"), options);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("Cannot play to 'Fake never'.")) << failed.error().message;
  EXPECT_LE(fake.action_count("SetAVTransportURI"), 3 * 4) << "at most four attempts per pass of the play road";
}

// The exhausted ladder's report goes where its run says; the state's play road here has no
// reports at all, so nothing may depend on finding them there.
class ExhaustedLadderReports final : public playback::FieldReports {
 public:
  void send_field_report(const playback::SharedState&, const renderer::Renderer& renderer, bool success,
                         std::optional<std::string> note) override {
    sent.push_back(renderer.id + (success ? " ok " : " failed ") + note.value_or(""));
  }
  void flush_listening_field_report_for(const playback::SharedState&, std::string_view) override {}
  std::vector<std::string> sent;
};

TEST_F(PlayRoadPeerTest, a_ladder_failing_every_rung_reports_to_its_runs_reports_from_the_play_and_a_boundary_replay) {
  FakeRendererProcess fake({"--bind", "127.0.0.1", "--no-ssdp", "--name", "Refuser"});
  ASSERT_TRUE(fake.configure("fault-on=SetAVTransportURI=714\n"));
  add_renderer("refuser", fake);
  ExhaustedLadderReports reports;

  playback_strategy::PlayRun run;
  run.field_reports = &reports;
  playback_strategy::TrackParams track;
  track.uri = "http://127.0.0.1:9/refused.flac";
  ASSERT_FALSE(playback_strategy::attempt_play_with_retry(state_, "refuser", track, run));
  ASSERT_EQ(reports.sent.size(), 1u);
  EXPECT_TRUE(reports.sent[0].starts_with("refuser failed all_strategies_exhausted(")) << reports.sent[0];

  // A boundary's replay runs the same ladder, once per auto-resume attempt.
  setnext_boundary::QueuedSetNext queued;
  queued.track_uri = "http://127.0.0.1:9/queued.flac";
  queued.next_uri = queued.track_uri;
  setnext_boundary::BoundaryTools tools;
  tools.abort_all_monitors = [](std::string_view) {};
  tools.field_reports = &reports;
  handle_setnext_boundary_fallback(state_->transport(), state_, "refuser", fake.base_url() + "/AVTransport/control",
                                   queued, 0, tools);
  EXPECT_EQ(reports.sent.size(), 1u + setnext_boundary::kAutoResumeAttempts);
}

TEST_F(PlayRoadPeerTest, families_without_a_client_here_answer_with_their_own_text) {
  for (const auto& [type, text] : {std::pair{"local-native", "exclusive local output not available yet"},
                                   std::pair{"bluesound", "BluOS playback not available yet"}}) {
    renderer::Renderer record;
    record.id = type;
    record.name = type;
    record.ip = "127.0.0.1";
    record.transport_type = type;
    (*state_->lock())->renderers[type] = record;
    const Status refused = play_uri(state_->playback(), state_, request_for(type, "http://127.0.0.1:9/x.flac"));
    ASSERT_FALSE(refused) << type;
    EXPECT_EQ(refused.error().message, text);
  }
}

TEST_F(PlayRoadPeerTest, unknown_renderer_is_refused_without_a_request) {
  const Status refused = play_uri(state_->playback(), state_, request_for("nobody", "http://127.0.0.1:9/x.flac"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Renderer nobody not found");
}

}  // namespace
}  // namespace corvane::commands
