// The page's exclusive_play and hardware-format commands on a file-backed DAC: the stream's
// first bytes decide the format it opens at, DSD is routed and told as the page sees it, the
// stop of the renderer that played before is no part of the open's budget, and a device held by
// a session is listed at the rate the session set.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/routed_command.hpp"
#include "common/runtime.hpp"
#include "fixtures/audio_fixtures.hpp"
#include "local_output/exclusive_audio.hpp"
#include "local_output/exclusive_engine_of.hpp"
#include "logging/log_files.hpp"
#include "playback/playback_areas.hpp"
#include "registry/registry_listener.hpp"
#include "renderers/bluos/bluos_control.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"
#include "transport/transport_areas.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The process's text log, started once in a folder of its own; lines are read after a mark.
const fs::path& text_log() {
  static const fs::path path = [] {
    char pattern[] = "/tmp/corvane-exclusive-play-log-XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    logging::init_rotating_logger_inner(dir, logging::kBaseName, false, false);
    return dir / logging::kActiveLogFileName;
  }();
  return path;
}

class LogMark {
 public:
  LogMark() : skip_(lines().size()) {}
  std::vector<std::string> with(std::string_view text) const {
    std::vector<std::string> found;
    const auto all = lines();
    for (std::size_t i = skip_; i < all.size(); ++i) {
      if (all[i].find(text) != std::string::npos) found.push_back(all[i]);
    }
    return found;
  }

 private:
  static std::vector<std::string> lines() {
    std::ifstream file(text_log());
    std::vector<std::string> all;
    for (std::string line; std::getline(file, line);) all.push_back(line);
    return all;
  }
  std::size_t skip_;
};

// A BluOS player whose stop takes longer than the whole open budget.
class SlowStoppingPlayer final : public bluesound::BluosControl {
 public:
  Status bluos_http_get(const std::string&) override { return {}; }
  Status bluos_stop(const std::string&) override {
    std::this_thread::sleep_for(9s);
    stopped = true;
    return {};
  }
  Status bluos_seek(const std::string&, std::uint32_t) override { return {}; }
  Result<std::optional<std::uint8_t>> bluos_status_volume(const std::string&, std::chrono::milliseconds) override {
    return std::optional<std::uint8_t>();
  }
  Status bluos_set_volume(const std::string&, std::uint8_t) override { return {}; }
  std::atomic<bool> stopped{false};
};

class ExclusivePlayCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fixtures::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    (void)text_log();
    dir_ = fs::path(std::getenv("HOME")) / "exclusive-play-command";
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const fs::path list = dir_ / "devices.json";
    // The name is one of the DAC table's DoP players.
    const json devices = json::array({{
        {"name", "Topping D90"},
        {"uid", "usb:152a:8750:SER1:0"},
        {"transport", "usb"},
        {"formats", {"S16_LE", "S24_3LE", "S32_LE"}},
        {"rates", {44100, 48000, 88200, 96000, 176400, 192000, 352800}},
        {"capture", (dir_ / "dac.raw").string()},
        {"period_frames", 512},
        {"default", true},
    }});
    std::ofstream(list) << devices.dump();
    ::setenv("CORVANE_AUDIO_OUTPUT_DEVICES", list.c_str(), 1);
    runtime_ = std::make_shared<runtime::Runtime>(
        runtime::Options{.worker_threads = 1, .blocking_threads = 2, .name = "exclusive-play-test"});
    transport_ = std::make_shared<transport::TransportAreas>(
        transport_events::no_event_roads(), std::make_shared<transport_tasks::TaskRuntime>(),
        transport::TransportAreas::Parts{.bluos = player_});
    state_ = state::new_state(registry::registry_without_listeners(), playback::playback_without_parts(), transport_,
                              dir_);
  }
  void TearDown() override {
    if (state_) (void)local_output::exclusive_engine_of(*state_).stop();
    if (runtime_) runtime_->shutdown(std::chrono::milliseconds(500));
  }

  routed_command::Answer call(const std::string& name, const json& args) {
    CommandContext context;
    context.state = state_;
    context.transport = transport_;
    context.runtime = runtime_;
    return routed_command::call(name, args, context);
  }
  routed_command::Answer play(const std::string& url, std::uint32_t rate, std::uint32_t bits,
                              std::optional<bool> is_dsd = std::nullopt) {
    json args{{"deviceName", "Topping D90"}, {"url", url}, {"sampleRate", rate}, {"bitDepth", bits}};
    if (is_dsd) args["isDsd"] = *is_dsd;
    return call("exclusive_play", args);
  }
  fs::path flac(const std::string& name, std::uint32_t rate, std::uint32_t bits) {
    const fs::path file = dir_ / name;
    fixtures::AudioSpec spec;
    spec.seconds = 0.5;
    spec.sample_rate = rate;
    spec.bits = bits;
    EXPECT_TRUE(fixtures::make_audio_file(file, spec));
    return file;
  }
  local_output::ExclusivePlaybackState engine_state() const {
    return local_output::exclusive_engine_of(*state_).get_state();
  }

  fs::path dir_;
  std::shared_ptr<SlowStoppingPlayer> player_ = std::make_shared<SlowStoppingPlayer>();
  std::shared_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<transport::TransportAreas> transport_;
  std::shared_ptr<app_state_lock::AppStateLock> state_;
};

// The page's hint is only a hint: the stream's first bytes say what it is, the device opens at
// that, and the disagreement is warned of.
TEST_F(ExclusivePlayCommandTest, a_pcm_stream_opens_at_the_format_its_first_bytes_tell) {
  const fs::path hires = flac("hires.flac", 96000, 24);
  const LogMark log;
  const auto answer = play("file://" + hires.string(), 44100, 16);
  ASSERT_TRUE(answer.resolved) << answer.value.dump();
  EXPECT_TRUE(answer.value.is_null());
  const auto warned =
      log.with("[ExclusiveStreamProbe] ignoring caller hint rate=44100 bits=16 \u2014 probed file://" + hires.string() +
               " rate=96000 bits=24 ch=2");
  ASSERT_EQ(warned.size(), 1U);
  EXPECT_NE(warned[0].find("WARN"), std::string::npos) << warned[0];
  EXPECT_EQ(engine_state().sample_rate, 96000U);
}

// DSD is told as it is routed: DoP to a DAC that takes it (the system default kept before the
// device is held, for the stop to put back), decimated when PCM is forced, and a rate the page
// gave that is no DSD rate taken as DSD64 with its warning.
TEST_F(ExclusivePlayCommandTest, dsd_is_routed_and_told_as_the_page_asked) {
  const fs::path dsf = dir_ / "tone.dsf";
  ASSERT_TRUE(fixtures::write_dsf_file(dsf, {.seconds = 0.3}));
  struct Case {
    const char* name;
    bool force_pcm;
    std::uint32_t rate;
    std::vector<std::string> lines;
    std::string mode;
  };
  const Case cases[] = {
      {"DoP", false, 2822400,
       {"[ExclusivePlay] track_start dsd source_rate DSD64 routing dop_encoder carrier_rate 176400"}, "dop"},
      {"forced PCM", true, 2822400, {"[ExclusivePlay] track_start dsd force_pcm=true routing decimation"},
       "decimated_pcm"},
      {"no DSD rate", false, 3000000,
       {"[ExclusivePlay] DSD track sample_rate 3000000 is not a DSD rate \u2014 defaulting DSD64 (2822400 Hz)",
        "[ExclusivePlay] track_start dsd source_rate DSD64 routing dop_encoder carrier_rate 176400"},
       "dop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(local_output::exclusive_engine_of(*state_).stop());
    (*state_->lock())->force_pcm_for_dsd = c.force_pcm;
    const LogMark log;
    const auto answer = play("file://" + dsf.string(), c.rate, 1, true);
    ASSERT_TRUE(answer.resolved) << answer.value.dump();
    for (const auto& line : c.lines) EXPECT_EQ(log.with(line).size(), 1U) << line;
    EXPECT_EQ(engine_state().dsd_output_mode, c.mode);
    EXPECT_TRUE(log.with("probe unavailable").empty()) << "DSD is not probed as PCM";
    if (c.mode == "dop") {
      EXPECT_EQ(local_output::exclusive_engine_of(*state_).default_output().captured_default(),
                (default_output_restore::CapturedOutput{"Topping D90", "usb:152a:8750:SER1:0"}));
    }
  }
}

// The renderer that played gives the output up before the open, however long its stop takes:
// the 8 s the page is promised are the device's.
TEST_F(ExclusivePlayCommandTest, the_stop_of_the_renderer_that_played_is_no_part_of_the_budget) {
  renderer::Renderer porch;
  porch.id = "bluos-porch";
  porch.name = "Porch";
  porch.ip = "192.0.2.10";
  porch.transport_type = "bluesound";
  {
    auto locked = state_->lock();
    (*locked)->renderers[porch.id] = porch;
    (*locked)->active_renderer_id = porch.id;
  }
  const fs::path cd = flac("cd.flac", 44100, 16);
  const auto answer = play("file://" + cd.string(), 44100, 16);
  EXPECT_TRUE(player_->stopped);
  ASSERT_TRUE(answer.resolved) << answer.value.dump();
  EXPECT_FALSE((*state_->lock())->active_renderer_id);
}

// A device a session holds answers no probe of its parameters: it is listed at the rate the
// session set it to, not at the two defaults of a device that never said anything.
TEST_F(ExclusivePlayCommandTest, a_held_device_lists_the_rates_up_to_the_one_its_session_set) {
  const fs::path hires = flac("hires.flac", 96000, 24);
  ASSERT_TRUE(play("file://" + hires.string(), 96000, 24).resolved);
  const auto answer = call("get_device_hardware_formats", {{"deviceId", "Topping D90"}});
  ASSERT_TRUE(answer.resolved) << answer.value.dump();
  EXPECT_TRUE(answer.value["source"].get<std::string>().starts_with("nsrt inferred from current 96000Hz"))
      << answer.value["source"];
  EXPECT_EQ(answer.value["max_sample_rate"], 96000.0);
  EXPECT_EQ(answer.value["formats"].back()["sample_rate"], 96000.0);
}

}  // namespace
}  // namespace corvane::app
