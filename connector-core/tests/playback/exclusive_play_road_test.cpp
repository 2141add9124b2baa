// The play-URI command on the computer's own output, end to end on a file-backed device: the
// start events tell what the engine really opened, and a repeated play of the same proxied
// library URL keeps the session that plays it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "fixtures/audio_fixtures.hpp"
#include "local_output/exclusive_audio.hpp"
#include "local_output/exclusive_engine_of.hpp"
#include "local_output/exclusive_stream_probe.hpp"
#include "playback/local_native_playback.hpp"
#include "playback/play_uri.hpp"
#include "playback/playback_areas.hpp"
#include "proxy/proxy_session.hpp"
#include "registry/registry_listener.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"
#include "support/discovery_log_capture.hpp"
#include "support/transport_test_support.hpp"

namespace corvane::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <typename Predicate>
bool wait_until(Predicate predicate, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return predicate();
}

// The program's exclusive output as the app builds it: the engine of the state, its play road
// the local-native play, its transport side the engine's own answers.
class EngineOutput final : public playback::ExclusiveOutput, public transport::ExclusiveOutputControl {
 public:
  void attach(const std::shared_ptr<app_state_lock::AppStateLock>& state) { state_ = state; }
  local_output::ExclusiveAudioEngine& engine() { return local_output::exclusive_engine_of(*state_.lock()); }

  Status exclusive_play_url(const playback::SharedState& state, const renderer::Renderer& renderer,
                            std::string_view uri, std::uint32_t rate, std::uint32_t bits, bool is_dsd) override {
    return local_native_playback::exclusive_play_url(state->transport().listening_evidence(), state, uri, renderer,
                                                     rate, bits, is_dsd);
  }
  bool should_skip_play_uri_exclusive_reopen(const playback::SharedState& state, std::string_view uri) override {
    return local_native_playback::should_skip_play_uri_exclusive_reopen(state, uri);
  }
  void stop_local_exclusive_playback(const playback::SharedState&) override { (void)engine().stop(); }

  Status exclusive_pause() override { return engine().pause(); }
  Status exclusive_resume() override { return engine().resume(); }
  Status exclusive_stop() override { return engine().stop(); }
  transport::ExclusivePlaybackState exclusive_state() override {
    const auto state = engine().get_state();
    return {state.is_playing, state.is_buffering, state.ended};
  }
  std::optional<std::string> take_pending_open_report() override {
    const auto report = engine().open_memory().take_pending_open_report();
    if (!report) return std::nullopt;
    return local_output::open_report_json(*report);
  }
  std::optional<std::string> take_zone_badge_reason() override { return std::nullopt; }

 private:
  std::weak_ptr<app_state_lock::AppStateLock> state_;
};

class ExclusivePlayRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fixtures::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    dir_ = fs::path(std::getenv("HOME")) / "exclusive-play-road";
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    list_ = dir_ / "devices.json";
    capture_ = dir_ / "dac.raw";
    ::setenv("CORVANE_AUDIO_OUTPUT_DEVICES", list_.c_str(), 1);
    set_device(0, false);

    output_ = std::make_shared<EngineOutput>();
    transport_ = webview_.transport(transport::TransportAreas::Parts{.exclusive_output = output_});
    auto playback = std::make_shared<playback::PlaybackAreas>(playback::PlaybackAreas::Parts{
        .exclusive_output = output_,
        .exclusive_events = std::shared_ptr<playback::ExclusivePlayEvents>(std::shared_ptr<void>(), transport_.get())});
    state_ = state::new_state(registry::registry_without_listeners(), playback, transport_, dir_);
    output_->attach(state_);
    renderer::Renderer dac;
    dac.id = "local-native:dac";
    dac.name = "Test DAC";
    dac.audio_device_id = "Test DAC";
    dac.transport_type = "local-native";
    transport_test::put(*state_, dac);
    renderer::Renderer gone = dac;
    gone.id = "local-native:gone";
    gone.name = gone.audio_device_id = "Gone DAC";
    transport_test::put(*state_, gone);
  }

  void TearDown() override {
    if (output_ && state_) (void)output_->engine().stop();
  }

  void set_device(int open_stall_ms, bool realtime) {
    const nlohmann::json devices = nlohmann::json::array({{
        {"name", "Test DAC"},
        {"uid", "usb:152a:8750:SER1:0"},
        {"transport", "usb"},
        {"formats", {"S16_LE", "S24_3LE", "S32_LE"}},
        {"rates", {44100, 48000, 96000, 192000}},
        {"capture", capture_.string()},
        {"realtime", realtime},
        {"period_frames", 512},
        {"open_stall_ms", open_stall_ms},
    }});
    std::ofstream(list_) << devices.dump();
  }

  fs::path track(const std::string& name, double seconds, std::uint32_t rate, std::uint32_t bits) {
    const fs::path file = dir_ / name;
    fixtures::AudioSpec spec;
    spec.seconds = seconds;
    spec.sample_rate = rate;
    spec.bits = bits;
    EXPECT_TRUE(fixtures::make_audio_file(file, spec));
    return file;
  }

  // The proxy's stream URL of a library file, as the page is handed it.
  std::string proxied(const std::string& session, const fs::path& file) {
    auto locked = state_->lock();
    (*locked)->proxy_sessions->lock()->insert_or_assign(
        session, proxy_session::ProxySession::local_file(file.string(), proxy_session::StreamConsumer::Browser));
    return "http://127.0.0.1:18931/stream/" + session + "/token/" + file.filename().string();
  }

  Status play(const std::string& renderer_id, const std::string& uri) {
    PlayUriRequest request;
    request.renderer_id = renderer_id;
    request.uri = uri;
    request.title = "t";
    request.format_id = 6;
    request.duration_secs = 1;
    return play_uri(state_->playback(), state_, request);
  }

  // Each start event's rate and output mode, in order.
  std::vector<std::pair<std::uint32_t, std::string>> started() const {
    std::vector<std::pair<std::uint32_t, std::string>> seen;
    for (const auto& event : webview_.events("exclusive-playback-started")) {
      seen.emplace_back(event.payload["sampleRate"].get<std::uint32_t>(), event.payload["outputMode"].get<std::string>());
    }
    return seen;
  }

  bool device_free() const {
    auto outputs = platform::audio_output::make_file_outputs(list_.string());
    return bool(outputs->open(outputs->list_devices().front()));
  }

  fs::path dir_;
  fs::path list_;
  fs::path capture_;
  transport_test::RecordingWebview webview_;
  std::shared_ptr<transport::TransportAreas> transport_;
  std::shared_ptr<EngineOutput> output_;
  std::shared_ptr<app_state_lock::AppStateLock> state_;
};

// An open that stalls past its limit plays through the shared mixer, and its start says so with
// the format it opened; a fallback report nobody took is not told as another play's, and an
// exclusive open is told as exclusive.
TEST_F(ExclusivePlayRoadTest, a_start_tells_the_shared_mixer_when_its_own_open_fell_back) {
  const fs::path cd = track("cd.flac", 0.5, 44100, 16);
  const fs::path hires = track("hires.flac", 0.5, 96000, 24);
  set_device(6000, false);
  const Status shared = play("local-native:dac", proxied("s1", hires));
  ASSERT_TRUE(shared) << shared.error().message;
  ASSERT_EQ(started(), (std::vector<std::pair<std::uint32_t, std::string>>{{96000, "shared"}}));
  EXPECT_EQ(webview_.events("exclusive-playback-started")[0].payload["honestBadge"], true);

  // Played past the page's play road (as the exclusive_play command plays), a fallback stages a
  // report that no start takes; a failed start of another device is not told as that fallback.
  ASSERT_TRUE(output_->engine().stop());
  ASSERT_TRUE(wait_until([&] { return device_free(); }, 15s));
  local_output::PlayRequest direct;
  direct.device = *audio_devices::resolve_device_id(output_->engine().outputs(), "Test DAC");
  direct.device_key = "Test DAC";
  direct.url = "file://" + hires.string();
  direct.sample_rate = 96000;
  direct.bit_depth = 24;
  ASSERT_TRUE(output_->engine().play_with_mode(direct));
  EXPECT_FALSE(play("local-native:gone", proxied("s2", cd)));
  const auto failed = webview_.events("exclusive-playback-start-failed");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0].payload["sampleRate"], 44100);
  EXPECT_EQ(failed[0].payload["outputMode"], "exclusive");

  set_device(0, false);
  ASSERT_TRUE(wait_until([&] { return device_free(); }, 15s));
  const Status exclusive = play("local-native:dac", proxied("s3", cd));
  ASSERT_TRUE(exclusive) << exclusive.error().message;
  EXPECT_EQ(started().back(), (std::pair<std::uint32_t, std::string>{44100, "exclusive"}));
}

// The page plays a library file through the proxy's URL, which the engine reads from its file;
// asking for the same URL again (another token query) while it plays keeps the session.
TEST_F(ExclusivePlayRoadTest, a_repeated_play_of_the_same_proxied_file_keeps_its_session) {
  set_device(0, true);
  const fs::path song = track("song.flac", 4.0, 44100, 16);
  const std::string url = proxied("s1", song);
  const auto text_log = discovery_test::watch_text_log();
  ASSERT_TRUE(play("local-native:dac", url + "?t=1"));
  ASSERT_TRUE(wait_until([&] { return output_->engine().get_state().is_playing; }, 10s));
  ASSERT_TRUE(play("local-native:dac", url + "?t=2"));
  EXPECT_EQ(text_log.lines_with("play_uri: live exclusive session matches URI").size(), 1U);
  std::ifstream segments(capture_.string() + ".segments");
  std::size_t opened = 0;
  for (std::string line; std::getline(segments, line);) ++opened;
  EXPECT_EQ(opened, 1U) << "the device was opened again";
  EXPECT_TRUE(output_->engine().get_state().is_playing);
}

}  // namespace
}  // namespace corvane::commands
