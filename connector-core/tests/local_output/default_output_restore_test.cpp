// The default output kept from before this program touched anything, put back later, and never
// onto the device the exclusive engine holds open.

#include "local_output/default_output_restore.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/audio_output.hpp"
#include "support/discovery_log_capture.hpp"

namespace corvane::default_output_restore {
namespace {

namespace fs = std::filesystem;

class DefaultOutputRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(std::getenv("HOME")) / "default-output-restore";
    fs::create_directories(dir_);
    list_ = dir_ / "devices.json";
    nlohmann::json devices = nlohmann::json::array();
    for (const auto& [name, uid, transport, is_default] :
         {std::tuple{"Speakers", "alsa:PCH:0", "built_in", true}, std::tuple{"USB DAC", "usb:1:2:S:0", "usb", false},
          std::tuple{"Aggregate Device", "agg:0", "aggregate", false}}) {
      devices.push_back({{"name", name},
                         {"uid", uid},
                         {"transport", transport},
                         {"default", is_default},
                         {"capture", (dir_ / (std::string(uid).substr(0, 3) + ".raw")).string()}});
    }
    std::ofstream(list_) << devices.dump();
    outputs_ = platform::audio_output::make_file_outputs(list_.string());
  }
  std::string default_uid() { return outputs_->default_output_uid().value_or(""); }
  const platform::audio_output::OutputDevice& device(std::string_view uid) {
    devices_ = outputs_->list_devices();
    for (const auto& d : devices_) {
      if (d.uid == uid) return d;
    }
    throw std::runtime_error("no such device");
  }

  fs::path dir_, list_;
  std::unique_ptr<platform::audio_output::AudioOutputs> outputs_;
  std::vector<platform::audio_output::OutputDevice> devices_;
};

TEST(DefaultOutputLanding, a_default_the_system_parked_its_output_on_is_no_choice_of_the_user) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"Speakers", "built_in", false}, {"Speakers", "Aggregate", true}, {"Speakers", "virtual", true},
      {"MMAudio Device", "usb", true}, {"Mac UI Sounds", "usb", true},    {"USB DAC", "usb", false},
  };
  for (const auto& [name, transport, landing] : cases) EXPECT_EQ(is_hog_induced_landing(name, transport), landing) << name;
}

// The first default worth keeping is kept for good: a later default (the system's landing or
// the user's next choice) changes nothing, and every restore puts the same device back.
TEST_F(DefaultOutputRestoreTest, the_first_default_is_kept_and_each_restore_puts_it_back) {
  const auto text_log = discovery_test::watch_text_log();
  DefaultOutputRestore restore(*outputs_);
  EXPECT_FALSE(restore.try_capture({"  ", "x"}, "usb"));
  EXPECT_FALSE(restore.try_capture({"Aggregate Device", "agg:0"}, "aggregate"));
  EXPECT_FALSE(restore.captured_default());
  ASSERT_TRUE(restore.restore_captured_default()) << "nothing kept: nothing to do";
  EXPECT_EQ(text_log.lines_with("No captured default audio output to restore").size(), 1u);

  restore.capture_live_default_once();
  EXPECT_EQ(restore.captured_default(), (CapturedOutput{"Speakers", "alsa:PCH:0"}));
  ASSERT_TRUE(outputs_->set_default_output(device("usb:1:2:S:0")));
  restore.capture_live_default_once();
  EXPECT_EQ(restore.captured_default(), (CapturedOutput{"Speakers", "alsa:PCH:0"}));
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(outputs_->set_default_output(device("agg:0")));
    ASSERT_TRUE(restore.restore_captured_default_guarded());
    EXPECT_EQ(default_uid(), "alsa:PCH:0") << round;
  }
  EXPECT_EQ(text_log.lines_with("Set default audio output to: Speakers (restored)").size(), 2u);
}

// A restore onto the device the engine opened is skipped, and counts as done; a device found by
// its uid is found even when its name changed.
TEST_F(DefaultOutputRestoreTest, a_restore_never_lands_on_the_device_the_engine_opened) {
  const auto text_log = discovery_test::watch_text_log();
  DefaultOutputRestore restore(*outputs_);
  ASSERT_TRUE(restore.try_capture({"USB DAC (old name)", "usb:1:2:S:0"}, "usb"));
  restore.note_open_device("USB DAC", "usb:1:2:S:0");
  EXPECT_TRUE(restore.restore_would_pin_open_dac());
  ASSERT_TRUE(restore.restore_captured_default_guarded());
  EXPECT_EQ(default_uid(), "alsa:PCH:0") << "left as it was";
  EXPECT_EQ(text_log.lines_with("Skipping restore onto captured exclusive DAC USB DAC (old name)").size(), 1u);

  restore.note_open_device("Speakers", "alsa:PCH:0");
  EXPECT_FALSE(restore.restore_would_pin_open_dac());
  ASSERT_TRUE(restore.restore_captured_default_guarded());
  EXPECT_EQ(default_uid(), "usb:1:2:S:0") << "found by its uid";
}

TEST_F(DefaultOutputRestoreTest, setting_a_device_no_one_has_fails_with_its_name) {
  DefaultOutputRestore restore(*outputs_);
  const auto set = restore.set_system_default_output_matched("Kitchen", std::nullopt, false);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message, "Device not found: Kitchen");
  ASSERT_TRUE(restore.set_system_default_output_matched("USB DAC", std::nullopt, false));
  EXPECT_EQ(default_uid(), "usb:1:2:S:0");
}

}  // namespace
}  // namespace corvane::default_output_restore
