#include "platform/audio_output.hpp"

#include "lib/alsa/alsa.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <thread>

namespace corvane::platform::audio_output {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path test_dir(const std::string& name) {
  const fs::path dir = fs::path(std::getenv("HOME")) / name;
  fs::create_directories(dir);
  return dir;
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The system default is the card the configuration's default PCM plays to: an index, an index
// written as text, or nothing when no card is named or its id names no card here.
TEST(AlsaOutputs, the_configured_default_names_its_card_and_device) {
  const std::pair<const char*, std::optional<alsa::DefaultCard>> cases[] = {
      {"defaults.pcm.card 1\ndefaults.pcm.device 3\n", alsa::DefaultCard{1, 3}},
      {"defaults.pcm.card 2\n", alsa::DefaultCard{2, 0}},
      {"defaults.pcm.card \"4\"\n", alsa::DefaultCard{4, 0}},
      {"defaults.pcm.card NoSuchCardHere\n", std::nullopt},
      {"defaults.pcm.card -1\n", std::nullopt},
      {"pcm.sink { type null }\n", std::nullopt},
  };
  for (const auto& [config, expected] : cases) EXPECT_EQ(alsa::configured_default_card(std::string(config)), expected) << config;
}

// alsa-lib's own plugins from a configuration of the test's: a file PCM over a null one records
// the exact bytes the device would have played.
TEST(AlsaOutputs, a_described_pcm_is_listed_opened_exactly_and_records_the_bytes_written) {
  const fs::path out = test_dir("alsa") / "out.raw";
  const std::string config = "pcm.sink { type null }\n"
                             "pcm.testdac { type file slave.pcm \"sink\" file \"" + out.string() +
                             "\" format \"raw\" hint { show on description \"Test ALSA DAC\" } }\n";
  auto outputs = make_alsa_outputs(config);
  const auto devices = outputs->list_devices();
  ASSERT_EQ(devices.size(), 1U);
  EXPECT_EQ(devices[0].name, "Test ALSA DAC");
  EXPECT_EQ(devices[0].address, "testdac");
  EXPECT_FALSE(outputs->default_output_uid());
  {
    auto device = outputs->open(devices[0]);
    ASSERT_TRUE(device) << device.error().message;
    const auto accepted = (*device)->accepted_formats();
    const auto has = [&](SampleFormat format) {
      return std::any_of(accepted.begin(), accepted.end(), [&](const auto& entry) { return entry.format == format; });
    };
    EXPECT_TRUE(has(SampleFormat::S24_3LE));
    EXPECT_TRUE(has(SampleFormat::DSD_U32_BE));
    const StreamFormat format{SampleFormat::S24_3LE, 96000, 2};
    ASSERT_TRUE((*device)->configure(format));
    EXPECT_EQ(*(*device)->readback(), format);
    std::vector<std::uint8_t> words(4800 * 6);
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<std::uint8_t>(i * 13 + 7);
    ASSERT_TRUE((*device)->write(words));
    ASSERT_TRUE((*device)->drain());
    (*device).reset();
    EXPECT_EQ(read_bytes(out), words);
  }
}

using Steps = std::vector<std::pair<std::string, int>>;
StepTrace record_into(Steps& steps) {
  return [&steps](std::string_view step, int status) { steps.emplace_back(std::string(step), status); };
}

// Every ALSA call of an open and a configuration is told with what it answered; the shared
// route of a card is dmix under a plug, of a configured PCM a plug over it.
TEST(AlsaOutputs, the_open_and_configuration_tell_each_alsa_step_and_the_shared_route_is_a_plug) {
  const fs::path out = test_dir("alsa-steps") / "out.raw";
  const std::string config = "pcm.sink { type null }\n"
                             "pcm.plug { @args [ SLAVE ] @args.SLAVE { type string } type plug slave.pcm $SLAVE }\n"
                             "pcm.testdac { type file slave.pcm \"sink\" file \"" + out.string() +
                             "\" format \"raw\" hint { show on description \"Test ALSA DAC\" } }\n";
  auto outputs = make_alsa_outputs(config);
  const auto device = outputs->list_devices().at(0);
  Steps steps;
  auto held = outputs->open(device, record_into(steps));
  ASSERT_TRUE(held) << held.error().message;
  ASSERT_TRUE((*held)->configure({SampleFormat::S24_3LE, 96000, 2}, record_into(steps)));
  EXPECT_EQ(steps, (Steps{{"snd_pcm_open", 0},
                          {"snd_pcm_hw_params_any", 0},
                          {"snd_pcm_hw_params_set_access", 0},
                          {"snd_pcm_hw_params_set_format", 0},
                          {"snd_pcm_hw_params_set_channels", 0},
                          {"snd_pcm_hw_params_set_rate", 0},
                          {"snd_pcm_hw_params", 0},
                          {"snd_pcm_prepare", 0}}));
  // A plugin PCM has no card, so no kernel status to read its holder from.
  EXPECT_EQ((*held)->holder_pid(), -ENOENT);
  held->reset();

  EXPECT_EQ(shared_route("hw:CARD=D10,DEV=0"), "plug:\"dmix:CARD=D10,DEV=0\"");
  EXPECT_EQ(shared_route("testdac"), "plug:\"testdac\"");
  steps.clear();
  auto shared = outputs->open_shared(device, record_into(steps));
  ASSERT_TRUE(shared) << shared.error().message;
  EXPECT_TRUE((*shared)->configure({SampleFormat::FLOAT_LE, 44100, 2}));
  EXPECT_EQ(steps, (Steps{{"snd_pcm_open", 0}}));
}

class FileOutputsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_dir("file-outputs");
    capture_ = dir_ / "dac.raw";
    for (const char* suffix : {"", ".segments", ".opens", ".gone", ".shared", ".shared.segments"}) {
      fs::remove(capture_.string() + suffix);
    }
    list_ = dir_ / "devices.json";
    std::ofstream(list_) << R"([{"name": "File DAC", "uid": "usb:1:2:3:0", "formats": ["S16_LE"], "rates": [48000],
                                 "capture": ")" + capture_.string() + R"(", "realtime": true, "period_frames": 480}])";
    outputs_ = make_file_outputs(list_.string());
  }
  fs::path dir_, capture_, list_;
  std::unique_ptr<AudioOutputs> outputs_;
};

TEST_F(FileOutputsTest, one_holder_at_a_time_paced_in_real_time_with_underruns_counted) {
  const auto devices = outputs_->list_devices();
  ASSERT_EQ(devices.size(), 1U);
  auto first = outputs_->open(devices[0]);
  ASSERT_TRUE(first);
  const auto second = make_file_outputs(list_.string())->open(devices[0]);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, kBusy);
  EXPECT_FALSE((*first)->configure({SampleFormat::S24_3LE, 48000, 2}));
  ASSERT_TRUE((*first)->configure({SampleFormat::S16_LE, 48000, 2}));
  // 0.25 s of audio into a 40 ms device buffer: the writes take about as long as it plays.
  const std::vector<std::uint8_t> period(480 * 4, 1);
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 25; ++i) ASSERT_TRUE((*first)->write(period));
  EXPECT_GT(std::chrono::steady_clock::now() - started, 150ms);
  EXPECT_EQ((*first)->underruns(), 0U);
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE((*first)->write(period));
  EXPECT_EQ((*first)->underruns(), 1U);
  EXPECT_EQ(fs::file_size(capture_), 26 * period.size());
}

TEST_F(FileOutputsTest, a_gone_device_is_unlisted_and_its_writes_fail_as_lost) {
  const auto device = outputs_->list_devices().at(0);
  auto held = outputs_->open(device);
  ASSERT_TRUE(held);
  ASSERT_TRUE((*held)->configure({SampleFormat::S16_LE, 48000, 2}));
  std::ofstream(capture_.string() + ".gone").put('x');
  EXPECT_TRUE(outputs_->list_devices().empty());
  const auto written = (*held)->write(std::vector<std::uint8_t>(8, 0));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, kDeviceGone);
  EXPECT_EQ(outputs_->open(device).error().code, kDeviceGone);
}

// A file device answers the steps of the ALSA calls it stands in for, refused ones with
// -EINVAL, and the configurations asked to fail with their errno; its holder is read back from
// the kernel's list of locks.
TEST_F(FileOutputsTest, steps_are_answered_as_alsa_would_and_the_holder_is_read_back) {
  std::ofstream(list_) << R"([{"name": "File DAC", "uid": "usb:1:2:3:0", "formats": ["S16_LE"], "rates": [48000],
                               "configure_errors": ["ENODEV"], "capture": ")" + capture_.string() + R"("}])";
  const auto device = outputs_->list_devices().at(0);
  Steps steps;
  auto held = outputs_->open(device, record_into(steps));
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)->holder_pid(), ::getpid());
  const StreamFormat good{SampleFormat::S16_LE, 48000, 2};
  EXPECT_EQ((*held)->configure(good, record_into(steps)).error().code, kDeviceGone);
  EXPECT_EQ((*held)->configure({SampleFormat::S16_LE, 44100, 2}, record_into(steps)).error().code, kRefused);
  ASSERT_TRUE((*held)->configure(good, record_into(steps)));
  EXPECT_EQ(steps, (Steps{{"snd_pcm_open", 0},
                          {"snd_pcm_hw_params_any", 0}, {"snd_pcm_hw_params_set_access", 0},
                          {"snd_pcm_hw_params_set_format", 0}, {"snd_pcm_hw_params_set_channels", 0},
                          {"snd_pcm_hw_params_set_rate", 0}, {"snd_pcm_hw_params", -ENODEV},
                          {"snd_pcm_hw_params_any", 0}, {"snd_pcm_hw_params_set_access", 0},
                          {"snd_pcm_hw_params_set_format", 0}, {"snd_pcm_hw_params_set_channels", 0},
                          {"snd_pcm_hw_params_set_rate", -EINVAL},
                          {"snd_pcm_hw_params_any", 0}, {"snd_pcm_hw_params_set_access", 0},
                          {"snd_pcm_hw_params_set_format", 0}, {"snd_pcm_hw_params_set_channels", 0},
                          {"snd_pcm_hw_params_set_rate", 0}, {"snd_pcm_hw_params", 0}, {"snd_pcm_prepare", 0}}));
  steps.clear();
  EXPECT_FALSE(make_file_outputs(list_.string())->open(device, record_into(steps)));
  EXPECT_EQ(steps, (Steps{{"snd_pcm_open", -EBUSY}}));
}

// Shared, a file device takes float at any rate into its own capture, beside other shared
// holders, and is busy for an exclusive holder (and the other way round).
TEST_F(FileOutputsTest, a_shared_open_takes_float_beside_others_but_not_beside_a_holder) {
  const auto device = outputs_->list_devices().at(0);
  auto first = outputs_->open_shared(device, {});
  ASSERT_TRUE(first);
  auto second = make_file_outputs(list_.string())->open_shared(device, {});
  ASSERT_TRUE(second);
  EXPECT_EQ(make_file_outputs(list_.string())->open(device).error().code, kBusy);
  EXPECT_FALSE((*first)->configure({SampleFormat::S16_LE, 48000, 2}));
  ASSERT_TRUE((*first)->configure({SampleFormat::FLOAT_LE, 44100, 2}));
  ASSERT_TRUE((*first)->write(std::vector<std::uint8_t>(8 * 10, 1)));
  EXPECT_EQ(fs::file_size(capture_.string() + ".shared"), 80U);
  EXPECT_FALSE(fs::exists(capture_));
  first->reset();
  second->reset();
  auto held = outputs_->open(device);
  ASSERT_TRUE(held);
  EXPECT_EQ(make_file_outputs(list_.string())->open_shared(device, {}).error().code, kBusy);
}

}  // namespace
}  // namespace corvane::platform::audio_output
