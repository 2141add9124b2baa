#include "local_output/device_writer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/audio_fixtures.hpp"
#include "local_output/sample_producers.hpp"
#include "local_output/session_shared.hpp"

namespace corvane::local_output {
namespace {

using namespace std::chrono_literals;
namespace audio_output = platform::audio_output;

constexpr std::size_t kPeriodFrames = 64;

// A device that keeps every byte written to it, at once and without pacing.
class RecordingDevice final : public audio_output::DeviceHandle {
 public:
  std::vector<audio_output::AcceptedFormat> accepted_formats() override { return {}; }
  Status configure(const audio_output::StreamFormat&, const audio_output::StepTrace&) override { return {}; }
  int holder_pid() const override { return -1; }
  unsigned stream_id() const override { return 0; }
  Result<audio_output::StreamFormat> readback() const override { return audio_output::StreamFormat{}; }
  std::size_t period_frames() const override { return kPeriodFrames; }
  Status write(std::span<const std::uint8_t> interleaved) override {
    std::lock_guard lock(mutex_);
    bytes_.insert(bytes_.end(), interleaved.begin(), interleaved.end());
    return {};
  }
  std::uint64_t underruns() const override { return 0; }
  Status drain() override { return {}; }

  std::vector<std::uint8_t> bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  mutable std::mutex mutex_;  // guards bytes_
  std::vector<std::uint8_t> bytes_;
};

// Stereo samples no two alike, as float words: the device format that carries them unchanged.
std::vector<float> distinct_samples(std::size_t frames) {
  std::vector<float> samples(frames * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i + 1) / 65536.0F;
  return samples;
}

std::vector<std::uint8_t> bytes_of(std::span<const float> samples) {
  std::vector<std::uint8_t> bytes(samples.size_bytes());
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

struct Playing {
  std::shared_ptr<SessionShared> session = std::make_shared<SessionShared>();
  RecordingDevice device;
  std::jthread writer;

  void start() {
    WriterSetup setup;
    setup.session = session;
    setup.device = &device;
    setup.format = {audio_output::SampleFormat::FLOAT_LE, 48000, 2};
    writer = start_device_writer(std::move(setup));
  }
  bool wait_until_played_out() const {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (session->playing.load() || !session->producer_done.load()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

// A track whose last samples are in the ring ends on them, however long its producer takes to
// say it is done (here 300 ms, many periods): a short last period is played as it is, with no
// silence after it, so the device gets the track bit for bit and a gapless next one follows at
// once.
TEST(DeviceWriter, a_track_ends_on_its_last_sample_even_when_its_producer_is_late_to_say_done) {
  Playing playing;
  const auto samples = distinct_samples(15 * kPeriodFrames + 40);
  ASSERT_EQ(playing.session->ring->write(samples), samples.size());
  playing.session->input_ended.store(true);
  playing.session->buffering.store(false);
  playing.start();
  std::this_thread::sleep_for(300ms);
  playing.session->producer_done.store(true);
  ASSERT_TRUE(playing.wait_until_played_out());
  EXPECT_EQ(playing.device.bytes(), bytes_of(samples));
  EXPECT_EQ(playing.session->underrun_samples.load(), 0U);
}

// A producer that is only slow, with more to come, gets silence in its gap: the device is kept
// fed, and what came before and after plays unchanged around it.
TEST(DeviceWriter, a_starved_producer_still_gets_silence_in_its_gap) {
  Playing playing;
  const auto first = distinct_samples(2 * kPeriodFrames);
  ASSERT_EQ(playing.session->ring->write(first), first.size());
  playing.session->buffering.store(false);
  playing.start();
  std::this_thread::sleep_for(100ms);
  const std::vector<float> last(kPeriodFrames * 2, 0.5F);
  ASSERT_EQ(playing.session->ring->write(last), last.size());
  playing.session->input_ended.store(true);
  playing.session->producer_done.store(true);
  ASSERT_TRUE(playing.wait_until_played_out());

  const auto bytes = playing.device.bytes();
  std::vector<float> played(bytes.size() / sizeof(float));
  std::memcpy(played.data(), bytes.data(), played.size() * sizeof(float));
  ASSERT_GT(played.size(), first.size() + last.size());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), played.begin()));
  const auto gap_end = std::find_if(played.begin() + static_cast<std::ptrdiff_t>(first.size()), played.end(),
                                    [](float sample) { return sample != 0.0F; });
  const auto gap = static_cast<std::size_t>(gap_end - played.begin()) - first.size();
  EXPECT_GE(gap, kPeriodFrames * 2);
  EXPECT_EQ(gap % (kPeriodFrames * 2), 0U);
  ASSERT_GE(static_cast<std::size_t>(played.end() - gap_end), last.size());
  EXPECT_TRUE(std::equal(last.begin(), last.end(), gap_end));
  EXPECT_GE(playing.session->underrun_samples.load(), gap);
}

// The real producers, each on a real file: the track ends on the last sample the producer put in
// the ring, with no silence after it, however late the producer's own "done" follows (after its
// log lines and the download's end), because the producer says that its input ended first.
TEST(DeviceWriter, a_decoded_file_ends_on_its_last_sample_whichever_producer_decoded_it) {
  if (!fixtures::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::filesystem::path dir = std::filesystem::path(std::getenv("HOME")) / "producer-end";
  fixtures::AudioSpec pcm;
  pcm.seconds = 0.3;
  ASSERT_TRUE(fixtures::make_audio_file(dir / "short.flac", pcm));
  ASSERT_TRUE(fixtures::write_dsf_file(dir / "short.dsf", {.seconds = 0.3}));
  using Producer = std::function<Status(HttpDownloads&, const HttpConnectJudge&, const std::string&, SessionShared&)>;
  struct Case {
    const char* name;
    std::string file;
    Producer produce;
  };
  const Case cases[] = {
      {"PCM decode", "short.flac",
       [](HttpDownloads& downloads, const HttpConnectJudge& judge, const std::string& url, SessionShared& session) {
         return decode_pcm_to_ring_blocking(downloads, judge, "ExclusiveAudio", url, session);
       }},
      {"DoP framing", "short.dsf", encode_dsd_to_dop_ring},
      {"DSD decimation", "short.dsf", decode_dsd_to_ring_blocking},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Playing playing;
    HttpDownloads downloads;
    const Status produced = c.produce(downloads, {}, "file://" + (dir / c.file).string(), *playing.session);
    ASSERT_TRUE(produced) << produced.error().message;
    const std::uint64_t written = playing.session->ring->total_written();
    ASSERT_GT(written, 0U);
    playing.start();
    std::this_thread::sleep_for(300ms);
    playing.session->producer_done.store(true);
    ASSERT_TRUE(playing.wait_until_played_out());
    EXPECT_EQ(playing.device.bytes().size(), written * sizeof(float));
    EXPECT_EQ(playing.session->underrun_samples.load(), 0U);
  }
}

}  // namespace
}  // namespace corvane::local_output
