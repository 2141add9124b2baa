// The exclusive engine end to end on file-backed devices: what reaches the device is compared
// byte for byte with what the test computes on its own (ffmpeg's decode, DoP words built here
// from the DSF bytes).

#include "local_output/exclusive_audio.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <thread>

#include "audio/dsd_demuxer.hpp"
#include "diagnostics/incident_outbox.hpp"
#include "local_output/dop_abort_report.hpp"
#include "fixtures/audio_fixtures.hpp"
#include "local_output/exclusive_engine_of.hpp"
#include "local_output/exclusive_macos_open.hpp"
#include "playback/local_native_playback.hpp"
#include "playback/playback_areas.hpp"
#include "registry/registry_listener.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"
#include "support/discovery_log_capture.hpp"
#include "support/origin_lan.hpp"
#include "support/proxy_test_support.hpp"
#include "support/tiny_http_server.hpp"
#include "transport/transport_areas.hpp"

namespace corvane::local_output {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

fixtures::AudioSpec spec_of(fixtures::AudioFormat format, double seconds, std::uint32_t rate, std::uint32_t bits) {
  fixtures::AudioSpec spec;
  spec.format = format;
  spec.seconds = seconds;
  spec.sample_rate = rate;
  spec.bits = bits;
  return spec;
}

template <typename Predicate>
bool wait_until(Predicate predicate, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return predicate();
}

// The DoP words of a DSF file, as a packed 24-bit device receives them.
std::vector<std::uint8_t> expected_dop_words(const std::vector<std::uint8_t>& dsf) {
  dsd_demuxer::MemoryDsdReader reader(dsf);
  const auto info = dsd_demuxer::parse_dsd_stream(reader);
  const auto reverse = [](std::uint8_t byte) {
    std::uint8_t out = 0;
    for (int bit = 0; bit < 8; ++bit) out = static_cast<std::uint8_t>(out | (((byte >> bit) & 1) << (7 - bit)));
    return out;
  };
  const auto channel_byte = [&](std::uint32_t channel, std::uint64_t index) {
    return reverse(dsf[info->data_offset + (index / 4096 * info->channels + channel) * 4096 + index % 4096]);
  };
  std::vector<std::uint8_t> words;
  const std::uint64_t frames = dsd_demuxer::channel_byte_count(*info) / 2;
  for (std::uint64_t frame = 0; frame < frames; ++frame) {
    for (std::uint32_t channel = 0; channel < info->channels; ++channel) {
      words.push_back(channel_byte(channel, frame * 2 + 1));
      words.push_back(channel_byte(channel, frame * 2));
      words.push_back(frame % 2 == 0 ? 0x05 : 0xFA);
    }
  }
  return words;
}

class ExclusiveEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fixtures::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    dir_ = fs::path(std::getenv("HOME")) / "exclusive-engine";
    fs::create_directories(dir_);
    list_ = dir_ / "devices.json";
    capture_ = dir_ / "dac.raw";
    for (const char* suffix : {"", ".segments", ".opens", ".gone", ".shared", ".shared.segments"}) {
      fs::remove(capture_.string() + suffix);
    }
    ::setenv("CORVANE_AUDIO_OUTPUT_DEVICES", list_.c_str(), 1);
    write_devices(false);
  }

  void write_devices(bool realtime) {
    const nlohmann::json devices = nlohmann::json::array({{
        {"name", "Test DAC"},
        {"uid", "usb:152a:8750:SER1:0"},
        {"manufacturer", "Topping"},
        {"transport", "usb"},
        {"formats", {"S16_LE", "S24_3LE", "S32_LE"}},
        {"rates", {44100, 48000, 88200, 96000, 176400, 192000, 352800}},
        {"capture", capture_.string()},
        {"realtime", realtime},
        {"period_frames", 512},
    }});
    std::ofstream(list_) << devices.dump();
  }

  void set_device_field(const std::string& key, const nlohmann::json& value) {
    nlohmann::json devices = nlohmann::json::parse(std::ifstream(list_));
    devices[0][key] = value;
    std::ofstream(list_) << devices.dump();
  }

  PlayRequest dop_request(const fs::path& dsf) const {
    auto dop = request(dsf, 2'822'400, 24);
    dop.is_dsd = true;
    dop.use_dop = true;
    return dop;
  }

  // As the engine sees it: the outputs the test's device list names.
  Result<audio_devices::DeviceIdentity> resolve_test_dac() const {
    return audio_devices::resolve_device_id(*platform::audio_output::make_file_outputs(list_.string()), "Test DAC");
  }

  PlayRequest request(const fs::path& file, std::uint32_t rate, std::uint32_t bits) const {
    PlayRequest play;
    play.device = *resolve_test_dac();
    play.device_key = "Test DAC";
    play.url = "file://" + file.string();
    play.sample_rate = rate;
    play.bit_depth = bits;
    return play;
  }

  // The decode of `file` by ffmpeg itself, in the given raw sample format.
  std::vector<std::uint8_t> ffmpeg_decode(const fs::path& file, const std::string& raw_format) const {
    const fs::path out = dir_ / (file.stem().string() + "." + raw_format);
    EXPECT_TRUE(fixtures::run_quietly({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", file.string(), "-f",
                                       raw_format, "-c:a", "pcm_" + raw_format, out.string()}));
    return read_bytes(out);
  }

  std::vector<std::string> segments() const {
    std::ifstream in(capture_.string() + ".segments");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static EngineOptions quick_options() {
    EngineOptions options;
    options.prefill_seconds = 0.1;
    return options;
  }
  // The whole (short) track is decoded before the device gets any of it, so a busy machine
  // cannot starve the device into silence between the samples being compared.
  static EngineOptions whole_track_options() {
    EngineOptions options;
    options.prefill_seconds = 10;
    return options;
  }

  fs::path dir_;
  fs::path list_;
  fs::path capture_;
};

TEST_F(ExclusiveEngineTest, pcm_tracks_reach_the_device_bit_for_bit_each_at_its_own_rate) {
  struct Track {
    fixtures::AudioSpec spec;
    std::string file;
    std::string raw_format;
    std::string device_format;
  };
  const std::vector<Track> tracks = {
      {spec_of(fixtures::AudioFormat::flac, 1.0, 44100, 16), "a.flac", "s16le",
       "S16_LE"},
      {spec_of(fixtures::AudioFormat::flac, 1.0, 96000, 24), "b.flac", "s24le",
       "S24_3LE"},
      {spec_of(fixtures::AudioFormat::flac, 0.5, 192000, 24), "c.flac", "s24le",
       "S24_3LE"},
      {spec_of(fixtures::AudioFormat::wav, 1.0, 48000, 16), "d.wav", "s16le",
       "S16_LE"},
  };
  ExclusiveAudioEngine engine(whole_track_options());
  std::size_t offset = 0;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const auto& track = tracks[i];
    const fs::path file = dir_ / track.file;
    ASSERT_TRUE(fixtures::make_audio_file(file, track.spec));
    ASSERT_TRUE(engine.play_with_mode(request(file, 44100, 16))) << track.file;
    ASSERT_TRUE(wait_until([&] { return engine.get_state().ended; }, 20s)) << track.file;
    const auto state = engine.get_state();
    EXPECT_EQ(state.sample_rate, track.spec.sample_rate);
    EXPECT_EQ(state.bit_depth, track.spec.bits);
    EXPECT_EQ(state.device_format, track.device_format);
    EXPECT_EQ(state.dsd_output_mode, "none");
    EXPECT_NEAR(state.position_secs, track.spec.seconds, 0.01);
    const auto expected = ffmpeg_decode(file, track.raw_format);
    const auto captured = read_bytes(capture_);
    ASSERT_EQ(captured.size(), offset + expected.size()) << track.file;
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), captured.begin() + static_cast<std::ptrdiff_t>(offset)))
        << track.file;
    const auto lines = segments();
    ASSERT_EQ(lines.size(), i + 1);
    EXPECT_EQ(lines[i], std::to_string(offset) + " " + track.device_format + " " +
                            std::to_string(track.spec.sample_rate) + " 2");
    offset = captured.size();
  }
  EXPECT_TRUE(engine.stop());
  EXPECT_FALSE(engine.get_state().is_playing);
}

TEST_F(ExclusiveEngineTest, dsd_plays_as_dop_words_or_decimated_pcm) {
  const fs::path dsf = dir_ / "tone.dsf";
  ASSERT_TRUE(fixtures::write_dsf_file(dsf, {.seconds = 0.5}));
  ExclusiveAudioEngine engine(whole_track_options());
  auto dop = request(dsf, 2'822'400, 24);
  dop.is_dsd = true;
  dop.use_dop = true;
  ASSERT_TRUE(engine.play_with_mode(dop));
  ASSERT_TRUE(wait_until([&] { return engine.get_state().ended; }, 20s));
  auto state = engine.get_state();
  EXPECT_EQ(state.dsd_output_mode, "dop");
  EXPECT_EQ(state.sample_rate, 176'400U);
  EXPECT_EQ(state.bit_depth, 24U);
  EXPECT_EQ(state.source_dsd_rate_hz, 2'822'400U);
  EXPECT_EQ(read_bytes(capture_), expected_dop_words(fixtures::dsf_bytes({.seconds = 0.5})));

  const auto dop_bytes = fs::file_size(capture_);
  auto decimated = dop;
  decimated.use_dop = false;
  ASSERT_TRUE(engine.play_with_mode(decimated));
  ASSERT_TRUE(wait_until([&] { return engine.get_state().ended; }, 20s));
  state = engine.get_state();
  EXPECT_EQ(state.dsd_output_mode, "decimated_pcm");
  EXPECT_EQ(state.sample_rate, 352'800U);
  EXPECT_EQ(state.device_format, "S32_LE");
  // One 32-bit sample per channel for every DSD byte of that channel. The unpaced device can
  // outrun a producer slowed by a busy machine: the silence it then gets is counted.
  EXPECT_EQ(fs::file_size(capture_) - dop_bytes, ((dop_bytes / 3 / 2) * 2 * 2 + state.underrun_samples) * 4);
}

// A DoP open the device cannot take (no integer format wide enough for its words) is refused
// with its gate's text, reported with the device, and told to the fleet as an incident of it.
TEST_F(ExclusiveEngineTest, a_dop_open_refused_by_the_device_is_reported_with_its_gate) {
  nlohmann::json devices = nlohmann::json::parse(std::ifstream(list_));
  devices[0]["formats"] = {"S16_LE"};
  std::ofstream(list_) << devices.dump();
  const fs::path dsf = dir_ / "tone.dsf";
  ASSERT_TRUE(fixtures::write_dsf_file(dsf, {.seconds = 0.5}));
  const auto incidents = std::make_shared<incident_reports::IncidentOutbox>();
  const auto text_log = discovery_test::watch_text_log();
  ExclusiveAudioEngine engine(quick_options());
  auto dop = request(dsf, 2'822'400, 24);
  dop.is_dsd = true;
  dop.use_dop = true;
  dop.incidents = incidents;
  const auto refused = engine.play_with_mode(dop);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with(
      "exclusive_format_unsupported: no integer PCM format at 176400Hz listed for DoP (hardware formats: "))
      << refused.error().message;
  std::stop_source nothing_more;
  nothing_more.request_stop();
  EXPECT_EQ(incidents->take({}), (incident_reports::Incident{"exclusive_init_failed", "usb:152a:8750:SER1:0"}));
  EXPECT_EQ(incidents->take(nothing_more.get_token()), std::nullopt);
  const auto aborts = text_log.lines_with("[ExclusiveAudio] DoP abort gate=physical_format dac_name=\"Test DAC\"");
  ASSERT_EQ(aborts.size(), 1u);
  EXPECT_NE(aborts[0].find("uid=\"usb:152a:8750:SER1:0\" detail=exclusive_format_unsupported: "), std::string::npos)
      << aborts[0];
}

// DoP words must reach one DAC untouched: an aggregate or multi-output device is refused before
// anything is opened, and is no abort of the DAC; the same device still plays PCM.
TEST_F(ExclusiveEngineTest, dop_refuses_aggregate_and_multi_output_devices_before_opening_them) {
  const fs::path dsf = dir_ / "tone.dsf";
  ASSERT_TRUE(fixtures::write_dsf_file(dsf, {.seconds = 0.5}));
  const auto text_log = discovery_test::watch_text_log();
  const std::pair<std::string, std::string> devices[] = {{"Multi-Output Device", "usb"},
                                                         {"Studio multi output", "usb"},
                                                         {"Test DAC", "aggregate"}};
  for (const auto& [name, transport] : devices) {
    ExclusiveAudioEngine engine(quick_options());
    auto dop = request(dsf, 2'822'400, 24);
    dop.is_dsd = true;
    dop.use_dop = true;
    dop.device.name = name;
    dop.device.transport_type = transport;
    const auto refused = engine.play_with_mode(dop);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message,
              "exclusive_hog_unavailable: select the DAC directly, not an aggregate or multi-output device")
        << name;
    EXPECT_FALSE(fs::exists(capture_.string() + ".opens")) << name << ": the device was opened";
    EXPECT_EQ(text_log.lines_with("[exclusive] device_identity requested=\"Test DAC\" resolved=\"" + name +
                                  "\" id=").size(),
              1U)
        << name;
    EXPECT_EQ(text_log.lines_with("[HogProbe] hog failure on \"" + name + "\"").size(), 1U) << name;
  }
  EXPECT_TRUE(text_log.lines_with("DoP abort gate=").empty());
  ExclusiveAudioEngine engine(whole_track_options());
  auto pcm = request(dsf, 2'822'400, 24);
  pcm.is_dsd = true;
  pcm.use_dop = false;
  pcm.device.name = "Multi-Output Device";
  EXPECT_TRUE(engine.play_with_mode(pcm));
}

TEST_F(ExclusiveEngineTest, pause_holds_the_position_resume_goes_on_and_stop_frees_the_device) {
  write_devices(true);
  const fs::path file = dir_ / "long.flac";
  ASSERT_TRUE(fixtures::make_audio_file(file, spec_of(fixtures::AudioFormat::flac, 10, 44100, 16)));
  ExclusiveAudioEngine engine(quick_options());
  EXPECT_EQ(engine.pause().error().message, "No active exclusive playback");
  ASSERT_TRUE(engine.play_with_mode(request(file, 44100, 16)));
  ASSERT_TRUE(wait_until([&] { return engine.get_state().position_secs > 0.3; }, 5s));
  ASSERT_TRUE(engine.pause());
  std::this_thread::sleep_for(150ms);
  const double paused_at = engine.get_state().position_secs;
  std::this_thread::sleep_for(400ms);
  EXPECT_NEAR(engine.get_state().position_secs, paused_at, 1e-9);
  EXPECT_FALSE(engine.get_state().is_playing);
  ASSERT_TRUE(engine.resume());
  EXPECT_TRUE(wait_until([&] { return engine.get_state().position_secs > paused_at + 0.2; }, 3s));
  EXPECT_EQ(engine.get_state().underrun_samples, 0U);
  // Playing the same source again touches nothing.
  ASSERT_TRUE(engine.play_with_mode(request(file, 44100, 16)));
  EXPECT_EQ(segments().size(), 1U);
  ASSERT_TRUE(engine.stop());
  EXPECT_EQ(engine.get_state().sample_rate, 0U);
  auto other_holder = platform::audio_output::make_file_outputs(list_.string());
  EXPECT_TRUE(other_holder->open(resolve_test_dac()->device));
}

TEST_F(ExclusiveEngineTest, a_device_held_elsewhere_is_refused_at_once_and_a_lost_one_ends_the_session) {
  write_devices(true);
  const fs::path file = dir_ / "long.flac";
  ASSERT_TRUE(fixtures::make_audio_file(file, spec_of(fixtures::AudioFormat::flac, 10, 44100, 16)));
  const auto device = resolve_test_dac()->device;
  std::vector<std::string> reasons;
  std::mutex reasons_mutex;
  EngineOptions options = quick_options();
  options.on_session_ended = [&](const std::string& reason) {
    std::lock_guard lock(reasons_mutex);
    reasons.push_back(reason);
  };
  ExclusiveAudioEngine engine(options);
  {
    auto holder = platform::audio_output::make_file_outputs(list_.string());
    auto held = holder->open(device);
    ASSERT_TRUE(held);
    const auto incidents = std::make_shared<incident_reports::IncidentOutbox>();
    auto play = request(file, 44100, 16);
    play.incidents = incidents;
    const auto started = std::chrono::steady_clock::now();
    const auto refused = engine.play_with_mode(play);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "exclusive_hog_unavailable: hog SET failed on \"Test DAC\" (id=file:" +
                                           capture_.string() + ", status=EBUSY (device busy))");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(incidents->take({}), (incident_reports::Incident{"exclusive_hog_unavailable", "usb:152a:8750:SER1:0"}));
  }
  ASSERT_TRUE(engine.play_with_mode(request(file, 44100, 16)));
  ASSERT_TRUE(wait_until([&] { return engine.get_state().is_playing; }, 5s));
  std::ofstream(capture_.string() + ".gone").put('x');
  ASSERT_TRUE(wait_until([&] { return !engine.get_state().end_reason.empty(); }, 3s));
  const auto state = engine.get_state();
  EXPECT_EQ(state.end_reason, "device_lost");
  EXPECT_FALSE(state.is_playing);
  EXPECT_FALSE(state.ended);
  {
    std::lock_guard lock(reasons_mutex);
    EXPECT_EQ(reasons, std::vector<std::string>{"device_lost"});
  }
  EXPECT_FALSE(resolve_test_dac());
  // Plugged in again: the same device, free to open (the lost session let it go).
  fs::remove(capture_.string() + ".gone");
  const auto back = resolve_test_dac();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->uid, "usb:152a:8750:SER1:0");
  EXPECT_TRUE(platform::audio_output::make_file_outputs(list_.string())->open(back->device));
  EXPECT_TRUE(engine.stop());
}

TEST_F(ExclusiveEngineTest, a_truncated_stream_is_a_failed_end_not_the_end_of_the_track) {
  const fs::path file = dir_ / "cut.flac";
  ASSERT_TRUE(fixtures::make_audio_file(file, spec_of(fixtures::AudioFormat::flac, 3, 44100, 16)));
  const auto whole = read_bytes(file);
  const std::string half(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
  testing::TinyHttpServer server([&](const std::string&) {
    return "HTTP/1.1 200 OK\r\nContent-Type: audio/flac\r\nContent-Length: " + std::to_string(whole.size()) +
           "\r\nConnection: close\r\n\r\n" + half;
  });
  std::vector<std::string> reasons;
  std::mutex reasons_mutex;
  EngineOptions options = quick_options();
  options.on_session_ended = [&](const std::string& reason) {
    std::lock_guard lock(reasons_mutex);
    reasons.push_back(reason);
  };
  // Dripped, so that decoding is well under way when the connection ends early.
  server.trickle(8192, 20ms);
  ExclusiveAudioEngine engine(options);
  PlayRequest play = request(file, 44100, 16);
  play.url = server.base() + "/cut.flac";
  ASSERT_TRUE(engine.play_with_mode(play));
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(reasons_mutex);
        return !reasons.empty();
      },
      15s));
  const auto state = engine.get_state();
  EXPECT_TRUE(state.end_reason.starts_with("decode_failed: ")) << state.end_reason;
  EXPECT_FALSE(state.ended);
  EXPECT_FALSE(state.is_playing);
  EXPECT_GT(fs::file_size(capture_), 0U);
  EXPECT_LT(state.position_secs, 2.0);
  std::lock_guard lock(reasons_mutex);
  ASSERT_EQ(reasons.size(), 1U);
  EXPECT_EQ(reasons[0], state.end_reason);
}

// The start is told when the device starts to play, not when it is opened: a session stopped
// while it still fills its ring never played. The stream gives its first bytes, then nothing
// for longer than the test takes to stop the session.
TEST_F(ExclusiveEngineTest, the_start_is_told_when_the_device_plays_not_when_it_opens) {
  const fs::path file = dir_ / "long.flac";
  ASSERT_TRUE(fixtures::make_audio_file(file, spec_of(fixtures::AudioFormat::flac, 4, 44100, 16)));
  const auto whole = read_bytes(file);
  const std::string body(whole.begin(), whole.end());
  testing::TinyHttpServer server(
      [&](const std::string&) { return testing::TinyHttpServer::answer(200, "OK", body, "audio/flac"); });
  server.trickle(16384, 4s);
  const auto text_log = discovery_test::watch_text_log();
  EngineOptions options;
  options.prefill_seconds = 3.0;
  {
    ExclusiveAudioEngine engine(options);
    PlayRequest play = request(file, 44100, 16);
    play.url = server.base() + "/long.flac";
    ASSERT_TRUE(engine.play_with_mode(play));
    EXPECT_TRUE(engine.get_state().is_buffering);
    ASSERT_TRUE(engine.dispose_session());
  }
  EXPECT_TRUE(text_log.lines_with("[ExclusiveAudio] Playback started").empty());

  ExclusiveAudioEngine engine(quick_options());
  ASSERT_TRUE(engine.play_with_mode(request(file, 44100, 16)));
  ASSERT_TRUE(wait_until([&] { return engine.get_state().ended; }, 10s));
  const auto started = text_log.lines_with("[ExclusiveAudio] Playback started — exclusive HAL, negotiated=");
  ASSERT_EQ(started.size(), 1U);
  EXPECT_NE(started[0].find("@44.100kHz"), std::string::npos) << started[0];
}

TEST_F(ExclusiveEngineTest, a_starved_dop_stream_stays_valid_dop_through_the_gap) {
  write_devices(true);
  const auto dsf = fixtures::dsf_bytes({.seconds = 0.3});
  const std::string body(dsf.begin(), dsf.end());
  testing::TinyHttpServer server(
      [&](const std::string&) { return testing::TinyHttpServer::answer(200, "OK", body, "audio/dsf"); });
  // About a fifth of what DSD64 needs: the ring runs dry again and again.
  server.trickle(4096, 25ms);
  ExclusiveAudioEngine engine(quick_options());
  PlayRequest dop;
  dop.device = *resolve_test_dac();
  dop.device_key = "Test DAC";
  dop.url = server.base() + "/slow.dsf";
  dop.sample_rate = 2'822'400;
  dop.is_dsd = true;
  dop.use_dop = true;
  ASSERT_TRUE(engine.play_with_mode(dop));
  ASSERT_TRUE(wait_until([&] { return engine.get_state().ended; }, 30s));
  EXPECT_GT(engine.get_state().underrun_samples, 0U);
  const auto captured = read_bytes(capture_);
  ASSERT_EQ(captured.size() % 6, 0U);
  std::vector<std::uint8_t> real;
  std::uint8_t previous = 0;
  bool alternating = true;
  for (std::size_t at = 0; at < captured.size(); at += 6) {
    const std::uint8_t marker = captured[at + 2];
    alternating = alternating && captured[at + 5] == marker && (marker == 0x05 || marker == 0xFA) && marker != previous;
    previous = marker;
    const bool idle = captured[at] == 0x69 && captured[at + 1] == 0x69 && captured[at + 3] == 0x69 &&
                      captured[at + 4] == 0x69;
    if (!idle) real.insert(real.end(), captured.begin() + static_cast<std::ptrdiff_t>(at),
                           captured.begin() + static_cast<std::ptrdiff_t>(at + 6));
  }
  EXPECT_TRUE(alternating);
  auto expected = expected_dop_words(dsf);
  std::vector<std::uint8_t> expected_real;
  for (std::size_t at = 0; at < expected.size(); at += 6) {
    const bool idle = expected[at] == 0x69 && expected[at + 1] == 0x69 && expected[at + 3] == 0x69 &&
                      expected[at + 4] == 0x69;
    if (!idle) expected_real.insert(expected_real.end(), expected.begin() + static_cast<std::ptrdiff_t>(at),
                                    expected.begin() + static_cast<std::ptrdiff_t>(at + 6));
  }
  EXPECT_EQ(real, expected_real);
}

// DSD test tones on the play road's engine: a DoP tone is verified at its tier's carrier; a tone
// whose tier or delivery the device did not get is refused and the engine stopped.
TEST_F(ExclusiveEngineTest, dsd_test_tones_pass_only_when_the_device_gets_what_they_ask_for) {
  // The tones come from another machine: a play fetches from none of this computer's addresses.
  proxy::testing::OriginLan lan;
  if (!lan.available()) GTEST_SKIP() << "network namespaces need root";
  const auto dsf = fixtures::dsf_bytes({.seconds = 0.5});
  std::vector<std::string> fetched;
  std::mutex fetched_mutex;
  const auto server = testing::make_inside<testing::TinyHttpServer>(
      lan.origin_side(),
      [&](const std::string& request_text) {
        {
          std::lock_guard lock(fetched_mutex);
          fetched.push_back(request_text.substr(0, request_text.find("\r\n")));
        }
        return "HTTP/1.1 200 OK\r\nContent-Type: audio/dsf\r\nContent-Length: " + std::to_string(dsf.size()) +
               "\r\nConnection: close\r\n\r\n" + std::string(dsf.begin(), dsf.end());
      },
      std::string(proxy::testing::OriginLan::kOriginAddress));
  ExclusiveAudioEngine engine;
  const auto play = [&](const std::string& tail) {
    return local_native_playback::play_on_device(engine, nullptr, server->base() + "/test-tone/" + tail, "Test DAC",
                                                 44100, 24, false, "Desk DAC");
  };
  ASSERT_TRUE(play("dsd64?method=dop"));
  {
    std::lock_guard lock(fetched_mutex);
    ASSERT_FALSE(fetched.empty());
    EXPECT_NE(fetched.back().find("/test-tone/dsd64?method=native"), std::string::npos) << fetched.back();
  }
  EXPECT_EQ(engine.get_state().dsd_output_mode, "dop");

  const auto wrong_tier = play("dsd128?method=dop");
  ASSERT_FALSE(wrong_tier);
  EXPECT_EQ(wrong_tier.error().message,
            "Could not open \"Desk DAC\" in exclusive mode. DSD test (DoP DSD128) expected carrier 352800 Hz; device "
            "opened at 176400 Hz.");
  EXPECT_FALSE(engine.get_state().is_playing);

  const auto native = play("dsd64");
  ASSERT_FALSE(native);
  EXPECT_EQ(native.error().message,
            "Could not open \"Desk DAC\" in exclusive mode. DSD test (native DSD64) requires native DSD to the DAC; "
            "got decimated_pcm instead.");
  EXPECT_FALSE(engine.get_state().is_playing);
}

// A held device and a chosen system default are the engine's own: a second engine (another
// program's, another test's) starts with neither, and the hold ends with its engine.
TEST(ExclusiveSessionReuse, a_source_matches_the_live_one_but_for_its_query_and_fragment) {
  struct Case {
    const char* live;
    const char* requested;
    bool matches;
  };
  const Case cases[] = {
      {"http://10.0.0.2:8888/stream/a?t=1", "http://10.0.0.2:8888/stream/a?t=2", true},
      {"http://10.0.0.2:8888/stream/a#start", "http://10.0.0.2:8888/stream/a", true},
      {"http://10.0.0.2:8888/stream/a?t=1#x", "http://10.0.0.2:8888/stream/a#y?t=2", true},
      {"file:///music/a.flac", "file:///music/a.flac", true},
      {"http://10.0.0.2:8888/stream/a", "http://10.0.0.2:8888/stream/b", false},
      {"http://10.0.0.2:8888/stream/a", "http://10.0.0.2:8888/stream/a/", false},
      {"http://10.0.0.2:8888/Stream/a", "http://10.0.0.2:8888/stream/a", false},
      {"", "", false},
      {"", "?t=1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(sources_match(c.live, c.requested), c.matches) << c.live << " / " << c.requested;
}

TEST_F(ExclusiveEngineTest, a_request_for_the_playing_source_keeps_the_session_and_a_paused_or_stopped_one_reopens) {
  write_devices(true);
  const fs::path file = dir_ / "long.flac";
  ASSERT_TRUE(fixtures::make_audio_file(file, spec_of(fixtures::AudioFormat::flac, 10, 44100, 16)));
  ExclusiveAudioEngine engine(quick_options());
  const auto played = request(file, 44100, 16);
  EXPECT_FALSE(engine.is_live_source(played.url)) << "nothing plays yet";
  ASSERT_TRUE(engine.play_with_mode(played));
  ASSERT_TRUE(wait_until([&] { return engine.get_state().is_playing; }, 5s));
  EXPECT_TRUE(engine.is_live_source(played.url + "?t=2"));
  EXPECT_FALSE(engine.is_live_source("file://" + (dir_ / "other.flac").string()));
  ASSERT_TRUE(engine.pause());
  ASSERT_TRUE(wait_until([&] { return !engine.get_state().is_playing; }, 5s));
  EXPECT_FALSE(engine.is_live_source(played.url)) << "a paused session is opened again";
  ASSERT_TRUE(engine.play_with_mode(played));
  EXPECT_EQ(segments().size(), 2U);
  ASSERT_TRUE(engine.stop());
  EXPECT_FALSE(engine.is_live_source(played.url));

  // A session still filling its buffer, not yet playing, counts as live as well.
  const auto bytes = read_bytes(file);
  testing::TinyHttpServer server([body = std::string(bytes.begin(), bytes.end())](const std::string&) {
    return testing::TinyHttpServer::answer(200, "OK", body, "audio/flac");
  });
  server.trickle(1024, 50ms);
  EngineOptions slow = quick_options();
  slow.prefill_seconds = 5;
  ExclusiveAudioEngine filling(slow);
  auto streamed = request(file, 44100, 16);
  streamed.url = server.base() + "/long.flac";
  auto started = std::async(std::launch::async, [&] { return filling.play_with_mode(streamed); });
  ASSERT_TRUE(wait_until([&] { return filling.get_state().is_buffering; }, 10s));
  EXPECT_FALSE(filling.get_state().is_playing);
  EXPECT_TRUE(filling.is_live_source(streamed.url));
  EXPECT_TRUE(started.get());
  ASSERT_TRUE(filling.stop());

  // A stream cut off while its session still fills the buffer has played what it gave: its
  // session stays buffering, but it is over, and a request for it opens it again.
  const std::string quarter(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 4));
  testing::TinyHttpServer cut_server([&](const std::string&) {
    return "HTTP/1.1 200 OK\r\nContent-Type: audio/flac\r\nContent-Length: " + std::to_string(bytes.size()) +
           "\r\nConnection: close\r\n\r\n" + quarter;
  });
  // Dripped, as a network gives it: the format is read well before the connection ends early.
  cut_server.trickle(4096, 20ms);
  std::atomic<bool> over{false};
  slow.on_session_ended = [&](const std::string&) { over.store(true); };
  ExclusiveAudioEngine cut(slow);
  auto truncated = request(file, 44100, 16);
  truncated.url = cut_server.base() + "/long.flac";
  const Status cut_started = cut.play_with_mode(truncated);
  ASSERT_TRUE(cut_started) << cut_started.error().message;
  ASSERT_TRUE(wait_until([&] { return over.load(); }, 15s));
  const auto state = cut.get_state();
  EXPECT_TRUE(state.is_buffering);
  EXPECT_FALSE(state.is_playing);
  EXPECT_FALSE(cut.is_live_source(truncated.url));
  ASSERT_TRUE(cut.stop());
}

TEST_F(ExclusiveEngineTest, holds_and_the_chosen_default_belong_to_their_engine) {
  const auto device = resolve_test_dac()->device;
  {
    ExclusiveAudioEngine first(quick_options());
    ASSERT_TRUE(first.default_output().set_system_default_output_matched("Test DAC", std::nullopt, false));
    ASSERT_TRUE(audio_devices::live_default_output(first.outputs()));
    const auto held = audio_devices::set_exclusive_mode(first, "Test DAC", true);
    ASSERT_TRUE(held && *held);
    EXPECT_FALSE(platform::audio_output::make_file_outputs(list_.string())->open(device));
  }
  ExclusiveAudioEngine second(quick_options());
  EXPECT_FALSE(audio_devices::live_default_output(second.outputs()));
  EXPECT_FALSE(audio_devices::hog_cache_get(second.hog_holds(), "Test DAC"));
  EXPECT_TRUE(platform::audio_output::make_file_outputs(list_.string())->open(device));
}

// An exclusive open stalled past its limit goes through the shared mixer instead: float samples
// at the stream's rate into the shared route, nothing to the held device, and told as a shared
// fallback.
TEST_F(ExclusiveEngineTest, a_stalled_open_plays_through_the_shared_mixer) {
  const fs::path file = dir_ / "short.flac";
  ASSERT_TRUE(fixtures::make_audio_file(file, spec_of(fixtures::AudioFormat::flac, 0.5, 44100, 16)));
  const auto pcm_bytes = ffmpeg_decode(file, "s16le").size();
  set_device_field("open_stall_ms", 3000);
  EngineOptions options = whole_track_options();
  options.open_limit = 200ms;
  {
    ExclusiveAudioEngine engine(options);
    const auto text_log = discovery_test::watch_text_log();
    const auto events = discovery_test::watch_diagnostic_log();
    ASSERT_TRUE(engine.play_with_mode(request(file, 44100, 16)));
    ASSERT_TRUE(wait_until([&] { return engine.get_state().ended; }, 20s));
    const auto state = engine.get_state();
    EXPECT_EQ(state.device_format, "FLOAT_LE");
    EXPECT_EQ(state.sample_rate, 44100U);
    EXPECT_EQ(fs::file_size(capture_.string() + ".shared"), pcm_bytes * 2);
    EXPECT_FALSE(fs::exists(capture_));
    EXPECT_EQ(text_log.lines_with("[ExclusiveAudio][open] step=skip_nominal_sample_rate_shared_mixer status=0 (ok)").size(),
              1U);
    EXPECT_EQ(text_log.lines_with("[ExclusiveAudio] bit-perfect unavailable on this system — playing in shared mode").size(),
              1U);
    const auto beacons = events.lines_with("\"exclusive_fallback_shared\"");
    ASSERT_EQ(beacons.size(), 1U);
    EXPECT_NE(beacons[0].find("\"reason\":\"macos27_open_timeout\""), std::string::npos) << beacons[0];
    const auto report = engine.open_memory().take_pending_open_report();
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->shared_fallback);
    EXPECT_EQ(report->sample_rate, 44100U);
    EXPECT_TRUE(engine.stop());
  }
  // The stalled open, abandoned, lets the device go once it answers.
  const auto device = resolve_test_dac()->device;
  EXPECT_TRUE(wait_until([&] { return bool(platform::audio_output::make_file_outputs(list_.string())->open(device)); },
                         10s));
}

// The DAC that is also the system default, kept before the hold as the user turns exclusive
// mode on, is held like any other: the device gets the file's own samples at its own format,
// nothing goes to the shared route, and the stop leaves the default on it.
TEST_F(ExclusiveEngineTest, the_system_default_dac_is_held_and_plays_bit_for_bit) {
  set_device_field("default", true);
  const fs::path file = dir_ / "hires.flac";
  ASSERT_TRUE(fixtures::make_audio_file(file, spec_of(fixtures::AudioFormat::flac, 0.5, 96000, 24)));
  ExclusiveAudioEngine engine(whole_track_options());
  const auto text_log = discovery_test::watch_text_log();
  const auto held = audio_devices::set_exclusive_mode(engine, "Test DAC", true);
  ASSERT_TRUE(held && *held);
  ASSERT_EQ(engine.default_output().captured_default(),
            (default_output_restore::CapturedOutput{"Test DAC", "usb:152a:8750:SER1:0"}));

  ASSERT_TRUE(engine.play_with_mode(request(file, 96000, 24)));
  ASSERT_TRUE(wait_until([&] { return engine.get_state().ended; }, 20s));
  const auto state = engine.get_state();
  EXPECT_EQ(state.device_format, "S24_3LE");
  EXPECT_EQ(state.sample_rate, 96000U);
  EXPECT_EQ(read_bytes(capture_), ffmpeg_decode(file, "s24le"));
  EXPECT_EQ(segments(), std::vector<std::string>{"0 S24_3LE 96000 2"});
  EXPECT_FALSE(fs::exists(capture_.string() + ".shared"));
  EXPECT_TRUE(text_log.lines_with("shared mixer").empty());
  EXPECT_TRUE(text_log.lines_with("playing in shared mode").empty());

  EXPECT_TRUE(engine.stop());
  EXPECT_EQ(text_log.lines_with("Skipping restore onto captured exclusive DAC Test DAC").size(), 1U);
  EXPECT_EQ(engine.outputs().default_output_uid().value_or(""), "usb:152a:8750:SER1:0");
}

// The DoP walk tries the advertised integer formats in order; sets that find the stream gone
// are told as events and, once, the device's formats are read again and walked anew. A walk
// that finds nothing taken fails with every attempt and is reported at its gate.
TEST_F(ExclusiveEngineTest, the_dop_walk_re_enumerates_once_for_a_stream_gone_and_reports_a_walk_refused) {
  const fs::path dsf = dir_ / "tone.dsf";
  ASSERT_TRUE(fixtures::write_dsf_file(dsf, {.seconds = 0.3}));
  const std::string gone = "stream 0 → ENODEV (no such device)";
  const std::string refused = "stream 0 → EINVAL (invalid argument)";
  struct Case {
    const char* name;
    std::vector<std::string> errors;
    std::string failure;  // empty: it plays
    std::size_t re_enumerations;
    std::size_t events;
  };
  const Case cases[] = {
      {"gone once", {"ENODEV", "ENODEV"}, "", 1, 2},
      {"gone throughout",
       {"ENODEV", "ENODEV", "ENODEV", "ENODEV"},
       "exclusive_physical_format: walked 4 output stream(s) on device_id=file:" + capture_.string() +
           " uid=\"usb:152a:8750:SER1:0\" (ALSA listed [0]) — attempts: " + gone + "; " + gone + "; " + gone + "; " +
           gone + ". The device answered as gone (ENODEV) on every stream",
       1, 4},
      {"refused",
       {"EINVAL", "EINVAL"},
       "exclusive_physical_format: walked 2 output stream(s) on device_id=file:" + capture_.string() +
           " uid=\"usb:152a:8750:SER1:0\" (ALSA listed [0]) — attempts: " + refused + "; " + refused +
           ". ALSA rejected the format as an unsupported hardware configuration (EINVAL). Advertised physical formats: "
           "stream 0: [",
       0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(capture_);
    set_device_field("configure_errors", c.errors);
    const auto text_log = discovery_test::watch_text_log();
    const auto events = discovery_test::watch_diagnostic_log();
    const auto incidents = std::make_shared<incident_reports::IncidentOutbox>();
    ExclusiveAudioEngine engine(whole_track_options());
    auto dop = dop_request(dsf);
    dop.incidents = incidents;
    const auto played = engine.play_with_mode(dop);
    EXPECT_EQ(text_log.lines_with("— re-enumerating output streams for uid=\"usb:152a:8750:SER1:0\"").size(),
              c.re_enumerations);
    const auto failed_sets = events.lines_with("\"DoP physical format SET failed\"");
    ASSERT_EQ(failed_sets.size(), c.events);
    if (!failed_sets.empty()) {
      EXPECT_NE(failed_sets[0].find("\"property_address\":\"selector='FORMAT' (0x00000001) scope='playback' "
                                    "(0x00000000) element=0\""),
                std::string::npos)
          << failed_sets[0];
    }
    if (c.failure.empty()) {
      ASSERT_TRUE(played) << played.error().message;
      ASSERT_TRUE(wait_until([&] { return engine.get_state().ended; }, 20s));
      EXPECT_EQ(engine.get_state().device_format, "S24_3LE");
      EXPECT_EQ(read_bytes(capture_), expected_dop_words(fixtures::dsf_bytes({.seconds = 0.3})));
      continue;
    }
    ASSERT_FALSE(played);
    EXPECT_TRUE(played.error().message.starts_with(c.failure)) << played.error().message;
    EXPECT_EQ(text_log.lines_with("[ExclusiveAudio] DoP abort gate=physical_format").size(), 1U);
    EXPECT_EQ(incidents->take({}), (incident_reports::Incident{"exclusive_init_failed", "usb:152a:8750:SER1:0"}));
  }
}

// Each ALSA step of an open is logged with its answer and the time since the open began; the
// DoP hold is read back from the system and its release told; a rate the device refuses is a
// warning of the open, which then fails.
TEST_F(ExclusiveEngineTest, the_open_is_traced_step_by_step_and_the_dop_hold_is_read_back) {
  const fs::path dsf = dir_ / "tone.dsf";
  ASSERT_TRUE(fixtures::write_dsf_file(dsf, {.seconds = 0.3}));
  const std::string pid = std::to_string(::getpid());
  const std::string address = "file:" + capture_.string();
  const auto text_log = discovery_test::watch_text_log();
  {
    ExclusiveAudioEngine engine(whole_track_options());
    ASSERT_TRUE(engine.play_with_mode(dop_request(dsf)));
    ASSERT_TRUE(wait_until([&] { return engine.get_state().ended; }, 20s));
    EXPECT_EQ(text_log.lines_with("[ExclusiveAudio] DoP hog released on device").size(), 0U);
    ASSERT_TRUE(engine.stop());
  }
  for (const std::string step : {"snd_pcm_open", "snd_pcm_hw_params_set_format", "snd_pcm_hw_params_set_rate",
                                 "snd_pcm_hw_params", "snd_pcm_prepare", "hog_mode_readback"}) {
    EXPECT_EQ(text_log.lines_with("[ExclusiveAudio][open] step=" + step + " status=0 (ok) elapsed_ms=").size(), 1U)
        << step;
  }
  EXPECT_EQ(text_log.lines_with("[Hog] readback pid=" + pid + " (expected my_pid=" + pid + ")").size(), 1U);
  EXPECT_EQ(text_log.lines_with("[ExclusiveAudio] DoP hog verified (pid=" + pid + ", device_id=" + address + ")").size(),
            1U);
  EXPECT_EQ(text_log.lines_with("[ExclusiveAudio] DoP hog released on device " + address).size(), 1U);

  const fs::path file = dir_ / "low.flac";
  ASSERT_TRUE(fixtures::make_audio_file(file, spec_of(fixtures::AudioFormat::flac, 0.2, 22050, 16)));
  ExclusiveAudioEngine engine(quick_options());
  const auto refused = engine.play_with_mode(request(file, 22050, 16));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("exclusive_nominal_rate: Could not set nominal rate to 22050 Hz"));
  const auto warned = text_log.lines_with("[ExclusiveAudio] Could not set nominal rate to 22050 Hz (error ");
  ASSERT_EQ(warned.size(), 1U);
  EXPECT_NE(warned[0].find("WARN"), std::string::npos) << warned[0];

  // Outside an open a step counts from nothing.
  exclusive_macos_open::log_coreaudio_step("snd_pcm_hw_params", -EINVAL);
  EXPECT_EQ(text_log.lines_with("step=snd_pcm_hw_params status=EINVAL (invalid argument) elapsed_ms=0").size(), 1U);
}

// The abort report after a pass that took a format tells that pass: its streams, its target and
// every set it saw fail, beside the device's hardware formats.
TEST_F(ExclusiveEngineTest, an_abort_after_a_format_pass_reports_the_pass) {
  const auto events = discovery_test::watch_diagnostic_log();
  auto outputs = platform::audio_output::make_file_outputs(list_.string());
  const exclusive_audio::DopPhysicalFormatAttempt attempt{{0}, {{"ENODEV (no such device)", 0, -ENODEV}}, 0};
  incident_reports::IncidentOutbox incidents;
  exclusive_audio::report_dop_abort(*outputs, exclusive_audio::kGateReadback, *resolve_test_dac(), "exclusive_readback: x",
                                    &incidents, &attempt);
  const auto reports = events.lines_with("DoP abort gate=readback on \\\"Test DAC\\\"");
  ASSERT_EQ(reports.size(), 1U);
  for (const std::string member :
       {"\"output_stream_ids\":[0]",
        "\"physical_format_set_attempts\":[{\"status\":-19,\"status_label\":\"ENODEV (no such device)\",\"stream_id\":0}]",
        "\"target_stream_id\":0", "\"hardware_source\":\"stream 0 hw_params"}) {
    EXPECT_NE(reports[0].find(member), std::string::npos) << member << " in " << reports[0];
  }
  EXPECT_EQ(incidents.take({}), (incident_reports::Incident{"exclusive_init_failed", "usb:152a:8750:SER1:0"}));
}

std::string flac_answer(const std::vector<std::uint8_t>& track) {
  return "HTTP/1.1 200 OK\r\nContent-Type: audio/flac\r\nContent-Length: " + std::to_string(track.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(track.begin(), track.end());
}

// A URL from the page that leads to this computer, by itself or by a redirect, is refused before
// a connection is opened, in the same words whether something listens there or not; a URL on
// another machine plays. This computer's services stand in as servers of a real track, so a
// fetch that reached one would have played it.
TEST_F(ExclusiveEngineTest, a_url_leading_to_this_computer_is_refused_before_any_connection_whatever_listens_there) {
  proxy::testing::OriginLan lan;
  if (!lan.available()) GTEST_SKIP() << "network namespaces need root";
  const fs::path file = dir_ / "outside.flac";
  ASSERT_TRUE(fixtures::make_audio_file(file, spec_of(fixtures::AudioFormat::flac, 0.5, 44100, 16)));
  const std::string track = flac_answer(read_bytes(file));
  const auto serve_track = [&](int socket, const std::string&) { proxy::testing::send_all(socket, track); };
  using proxy::testing::OriginUpstream;
  auto loopback = std::make_unique<OriginUpstream>(serve_track, "127.0.0.1");
  auto own_lan = std::make_unique<OriginUpstream>(serve_track, std::string(proxy::testing::OriginLan::kOwnAddress));
  // Stands for the program's own proxy, whose loopback-only routes (/api/...) answer on its port.
  auto own_routes = std::make_unique<OriginUpstream>(serve_track, "127.0.0.1");
  const std::string loopback_url = loopback->url("/t.flac");
  const std::string own_lan_url = own_lan->url("/t.flac");
  const std::string own_route_url = own_routes->url("/api/state.flac");
  OriginUpstream elsewhere(
      [&](int socket, const std::string& head) {
        const auto redirect = [&](const std::string& to) {
          proxy::testing::send_all(socket, "HTTP/1.1 302 Found\r\nLocation: " + to + "\r\nContent-Length: 0\r\n\r\n");
        };
        if (head.starts_with("GET /to-loopback ")) return redirect(loopback_url);
        if (head.starts_with("GET /to-own-lan ")) return redirect(own_lan_url);
        if (head.starts_with("GET /to-own-route ")) return redirect(own_route_url);
        proxy::testing::send_all(socket, track);
      },
      lan);
  auto state = std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{},
                                                               registry::registry_without_listeners(),
                                                               playback::playback_without_parts(),
                                                               transport::transport_without_parts());
  (*state->lock())->proxy_port = own_routes->port();
  auto& engine = exclusive_engine_of(*state);
  const auto play = [&](const std::string& url) {
    return local_native_playback::play_on_device(engine, state, url, "Test DAC", 44100, 16, false);
  };
  const std::string port = std::to_string(loopback->port());
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"loopback literal", loopback_url},
      {"localhost", "http://localhost:" + port + "/t.flac"},
      {"DSD from loopback", "http://127.0.0.1:" + port + "/t.dsf"},
      {"this computer's LAN address", own_lan_url},
      {"the program's own route", own_route_url},
      {"redirect to loopback", elsewhere.url("/to-loopback")},
      {"redirect to this computer's LAN address", elsewhere.url("/to-own-lan")},
      {"redirect to the program's own route", elsewhere.url("/to-own-route")},
  };
  std::vector<std::string> errors;
  for (const auto& [name, url] : refused) {
    const Status played = play(url);
    EXPECT_FALSE(played) << name << " played";
    errors.push_back(played ? std::string() : played.error().message);
  }
  EXPECT_TRUE(loopback->requests().empty()) << loopback->requests().front();
  EXPECT_TRUE(own_lan->requests().empty()) << own_lan->requests().front();
  EXPECT_TRUE(own_routes->requests().empty()) << own_routes->requests().front();
  // Nothing listens there any more: the answers stay word for word what they were.
  loopback.reset();
  own_lan.reset();
  own_routes.reset();
  for (std::size_t i = 0; i < refused.size(); ++i) {
    const Status played = play(refused[i].second);
    EXPECT_FALSE(played) << refused[i].first << " played";
    EXPECT_EQ(played ? std::string() : played.error().message, errors[i]) << refused[i].first;
  }
  const Status outside = play(elsewhere.url("/t.flac"));
  EXPECT_TRUE(outside) << outside.error().message;
  EXPECT_TRUE(engine.stop());
}

// The download of a remote source lasts no longer than its play: a play that fails on the
// stream, fails at the format limit, is stopped or is replaced closes the origin's connection
// (the origin sees its own send or read fail), however endless the body.
TEST_F(ExclusiveEngineTest, the_download_ends_with_its_play_however_endless_the_body) {
  write_devices(true);
  // A WAV header announcing more data than any play reads, then its silence.
  std::string endless_wav = "RIFF\xff\xff\xff\xffWAVEfmt ";
  const auto le32 = [&](std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) endless_wav.push_back(static_cast<char>((value >> shift) & 0xFF));
  };
  le32(16);
  endless_wav += std::string("\x01\x00\x02\x00", 4);
  le32(44100);
  le32(44100 * 4);
  endless_wav += std::string("\x04\x00\x10\x00", 4);
  endless_wav += "data\xff\xff\xff\xff";
  // Each connection's outcome: whether the origin saw the client close it before its own limit.
  std::mutex verdicts_mutex;
  std::condition_variable verdict_given;
  std::vector<bool> verdicts;
  proxy::testing::OriginUpstream origin(
      [&](int socket, const std::string& head) {
        std::string first = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
        const bool silent = head.starts_with("GET /silent");
        const bool garbage = head.starts_with("GET /garbage");
        if (!silent && !garbage) first += endless_wav;
        bool closed = !proxy::testing::send_all(socket, first);
        const std::string piece(32 * 1024, garbage ? '\x5a' : '\0');
        const auto limit = std::chrono::steady_clock::now() + 15s;
        while (!closed && std::chrono::steady_clock::now() < limit) {
          if (silent) {
            pollfd readable{socket, POLLIN, 0};
            char byte = 0;
            closed = ::poll(&readable, 1, 20) == 1 && ::recv(socket, &byte, 1, 0) <= 0;
          } else {
            closed = !proxy::testing::send_all(socket, piece);
            std::this_thread::sleep_for(5ms);
          }
        }
        std::lock_guard lock(verdicts_mutex);
        verdicts.push_back(closed);
        verdict_given.notify_all();
      },
      "127.0.0.1");
  const fs::path file = dir_ / "next.flac";
  ASSERT_TRUE(fixtures::make_audio_file(file, spec_of(fixtures::AudioFormat::flac, 0.5, 44100, 16)));
  EngineOptions options = quick_options();
  options.format_limit = 500ms;
  ExclusiveAudioEngine engine(options);
  const auto remote = [&](const std::string& path) {
    PlayRequest play = request(file, 44100, 16);
    play.url = origin.url(path);
    return play;
  };
  struct Case {
    const char* name;
    std::function<void()> play_and_end;
  };
  const Case cases[] = {
      {"a stream that is no audio", [&] { EXPECT_FALSE(engine.play_with_mode(remote("/garbage.flac"))); }},
      {"a stream that tells no format in time", [&] { EXPECT_FALSE(engine.play_with_mode(remote("/silent.flac"))); }},
      {"a play stopped",
       [&] {
         ASSERT_TRUE(engine.play_with_mode(remote("/endless.wav")));
         EXPECT_TRUE(engine.stop());
       }},
      {"a play replaced by the next track",
       [&] {
         ASSERT_TRUE(engine.play_with_mode(remote("/endless.wav?next")));
         EXPECT_TRUE(engine.play_with_mode(request(file, 44100, 16)));
       }},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    cases[i].play_and_end();
    std::unique_lock lock(verdicts_mutex);
    ASSERT_TRUE(verdict_given.wait_for(lock, 30s, [&] { return verdicts.size() > i; }));
    EXPECT_TRUE(verdicts[i]) << "the origin's connection was still open 15 s after the play was over";
  }
  EXPECT_TRUE(engine.stop());
}

}  // namespace
}  // namespace corvane::local_output
