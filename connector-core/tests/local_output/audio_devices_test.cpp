#include "local_output/audio_devices.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <tuple>

#include <nlohmann/json.hpp>

#include "local_output/device_formats.hpp"
#include "local_output/hog_mode.hpp"
#include "support/discovery_log_capture.hpp"

namespace corvane::audio_devices {
namespace {

TEST(AudioDevices, generic_usb_devices_get_a_readable_name) {
  struct Case {
    std::string reported, transport, manufacturer, uid, expected;
  };
  const std::vector<Case> cases = {
      {"USB Audio Device", "usb", "", "AppleUSBAudioEngine:Topping:D90:1234:1", "Topping USB DAC"},
      {"USB Audio Device", "usb", "FiiO", "AppleUSBAudioEngine:Unknown:K7:1:1", "FiiO USB DAC"},
      {"USB Audio Device", "usb", "XMOS", "AppleUSBAudioEngine:Unknown:x:1:1", "USB DAC"},
      // Our own USB uids carry ids, not names: the manufacturer names the device.
      {"USB Audio", "usb", "schiit", "usb:30be:0101:SER:0", "schiit USB DAC"},
      {"USB Audio", "usb", "", "usb:30be:0101:SER:0", "USB DAC"},
      {"USB Audio Device", "hdmi", "Topping", "x:Topping", "USB Audio Device"},
      {"Modi 3+", "usb", "Schiit", "usb:30be:0101:SER:0", "Modi 3+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_name(c.reported, c.transport, c.manufacturer, c.uid), c.expected) << c.reported << " " << c.uid;
  }
  EXPECT_EQ(humanize_manufacturer("topping"), "Topping");
  EXPECT_EQ(humanize_manufacturer("élan"), "Élan");
  EXPECT_EQ(humanize_manufacturer("Burr-Brown Japan"), "");
}

TEST(AudioDevices, likely_dacs_are_usb_outputs_that_are_no_display_speaker_or_headset) {
  EXPECT_TRUE(is_likely_dac("Topping D90", "usb", "Topping"));
  EXPECT_FALSE(is_likely_dac("Studio Display", "usb", "Apple Inc."));
  EXPECT_FALSE(is_likely_dac("Logitech Headset", "usb", "Logitech"));
  EXPECT_FALSE(is_likely_dac("HDA Intel HDMI", "hdmi", ""));
  EXPECT_FALSE(is_likely_dac("Built-in", "built_in", ""));
}

TEST(AudioDevices, product_models_and_usb_identity_keys) {
  EXPECT_EQ(usb_real_product_model("USB Audio Device (Qutest)", "usb", "", ""), "Qutest");
  EXPECT_EQ(usb_real_product_model("USB Audio Device ()", "usb", "", "Chord"), "Chord");
  EXPECT_EQ(usb_real_product_model("USB Audio", "usb", "AppleUSBAudioEngine:Topping:D90:1:1", ""), "D90");
  EXPECT_EQ(usb_real_product_model("Topping D90", "pci", "", ""), "");
  EXPECT_EQ(hal_usb_identity_key("AppleUSBAudioEngine:Topping:D90:1234:1:2"), "AppleUSBAudioEngine:Topping:D90:1234");
  EXPECT_EQ(hal_usb_identity_key("usb:152a:8750:SER1:0"), hal_usb_identity_key("usb:152a:8750:SER1:1"));
  EXPECT_EQ(hal_usb_identity_key("alsa:PCH:0"), "alsa:PCH:0");
  EXPECT_EQ(hal_usb_identity_key(""), "");
}

TEST(AudioDevices, rates_are_capped_within_their_family) {
  const std::vector<double> rates = {44100, 48000, 88200, 96000, 176400, 192000};
  EXPECT_EQ(cap_sample_rate(96000, 192000, rates), 96000);
  EXPECT_EQ(cap_sample_rate(352800, 192000, rates), 176400);
  EXPECT_EQ(cap_sample_rate(384000, 192000, rates), 192000);
  EXPECT_EQ(cap_sample_rate(384000, 96000, std::vector<double>{44100, 96000}), 96000);
  EXPECT_EQ(cap_sample_rate(705600, 48000, std::vector<double>{48000}), 48000);
  EXPECT_TRUE(is_44k_family(11025));
  EXPECT_FALSE(is_44k_family(32000));
}

class HogProbeTest : public log_test::TempDirTest {};

TEST_F(HogProbeTest, a_hog_failure_names_the_outputs_of_the_same_usb_device_once) {
  const auto list = root_ / "devices.json";
  nlohmann::json devices = nlohmann::json::array();
  for (const auto& [name, uid, can_hold] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"Test DAC", "usb:152a:8750:SER1:0", true},
           {"Test DAC digital", "usb:152a:8750:SER1:1", false},
           {"Other DAC", "usb:30be:0101:SER9:0", true}}) {
    devices.push_back({{"name", name}, {"uid", uid}, {"transport", "usb"}, {"can_hold", can_hold},
                       {"formats", {"S16_LE"}}, {"rates", {44100}}, {"capture", (root_ / name).string()}});
  }
  std::ofstream(list) << devices.dump();
  auto outputs = platform::audio_output::make_file_outputs(list.string());
  const auto failed = resolve_device_id(*outputs, "Test DAC");
  ASSERT_TRUE(failed);

  HogHolds holds;
  const auto log = discovery_test::watch_text_log();
  log_hog_probe_on_failure(holds, *outputs, *failed);
  log_hog_probe_on_failure(holds, *outputs, *failed);
  const auto header = log.lines_with("[HogProbe] hog failure on \"Test DAC\"");
  ASSERT_EQ(header.size(), 1U);
  EXPECT_NE(header[0].find("uid=\"usb:152a:8750:SER1:0\" — 2 related HAL output device(s):"), std::string::npos)
      << header[0];
  const auto entries = log.lines_with("[HogProbe] name=");
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_NE(entries[0].find("name=\"Test DAC\" uid=\"usb:152a:8750:SER1:0\""), std::string::npos) << entries[0];
  EXPECT_NE(entries[1].find("has_property=false (advisory — SET not attempted by probe) is_output=true"),
            std::string::npos)
      << entries[1];
}

TEST(DeviceFormats, accepted_parameters_reduce_to_sorted_unique_formats_with_fallbacks) {
  using Format = platform::audio_output::SampleFormat;
  const std::vector<platform::audio_output::AcceptedFormat> accepted = {
      {Format::S24_3LE, {96000, 44100}, 1, 1},
      {Format::S16_LE, {44100}, 2, 2},
      {Format::S24_LE, {44100}, 2, 2},  // the same 24 bits at 44.1k: collapses into one entry
      {Format::DSD_U32_BE, {88200}, 2, 2},
      {Format::FLOAT_LE, {44100}, 2, 2},
  };
  const auto info = reduce_hardware_formats(accepted, 0, "resolved");
  ASSERT_EQ(info.formats.size(), 4U);
  EXPECT_EQ(info.formats[0].sample_rate, 44100);
  EXPECT_EQ(info.formats[0].bit_depth, 16U);
  EXPECT_EQ(info.formats[1].bit_depth, 24U);
  EXPECT_EQ(info.formats[1].channels, 2U);  // a mono format is listed as stereo
  EXPECT_EQ(info.formats[2].sample_rate, 96000);
  EXPECT_EQ(info.formats[3].format_type, "dsd_native");
  EXPECT_EQ(info.formats[3].dsd_rate, "DSD64");
  EXPECT_EQ(info.max_sample_rate, 96000);  // native DSD is no PCM limit
  EXPECT_EQ(info.max_bit_depth, 24U);
  EXPECT_TRUE(info.source.starts_with("stream ")) << info.source;

  const auto from_rate = reduce_hardware_formats({}, 48000, "");
  EXPECT_EQ(from_rate.formats.back().sample_rate, 48000);
  EXPECT_EQ(from_rate.formats.front().sample_rate, 8000);
  EXPECT_EQ(from_rate.max_bit_depth, 24U);
  const auto nothing = reduce_hardware_formats({}, 0, "");
  ASSERT_EQ(nothing.formats.size(), 2U);
  EXPECT_EQ(nothing.max_bit_depth, 16U);
  EXPECT_TRUE(nothing.source.starts_with("uac1_default")) << nothing.source;
}

}  // namespace
}  // namespace corvane::audio_devices
