#include "state/app_state.hpp"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "state/app_state_lock.hpp"
#include "common/result.hpp"
#include "logging/log_files.hpp"
#include "support/log_test_support.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"

namespace corvane::state {
namespace {

std::filesystem::path make_temp_dir(const char* label) {
  std::string pattern = (std::filesystem::temp_directory_path() / label).string() + ".XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

const std::filesystem::path& test_log_path() { return log_test::process_text_log_path(); }

std::vector<std::string> state_log_lines() {
  std::ifstream file(test_log_path());
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) {
    if (line.find(" INFO [corvane_connector_core::state] ") != std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

class StateInHome : public ::testing::Test {
 protected:
  StateInHome() : home_(make_temp_dir("corvane-state-home")) {
    test_log_path();
    log_lines_before_ = state_log_lines().size();
  }
  ~StateInHome() override { std::filesystem::remove_all(home_); }

  std::filesystem::path device_dir() const { return home_ / ".corvane"; }

  std::vector<std::string> new_log_lines() const {
    auto lines = state_log_lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(log_lines_before_));
    return lines;
  }

  std::filesystem::path home_;
  std::size_t log_lines_before_ = 0;
};

bool ends_with(const std::string& text, std::string_view tail) { return text.ends_with(tail); }

TEST_F(StateInHome, new_state_without_files_logs_nothing_and_starts_empty) {
  auto state = new_state(corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts(),
                         device_dir());
  auto guard = state->lock();
  ASSERT_TRUE(guard.ok());
  EXPECT_TRUE((*guard)->custom_names.empty());
  EXPECT_TRUE((*guard)->device_settings.empty());
  EXPECT_TRUE((*guard)->sync_profiles->profiles.profiles.empty());
  EXPECT_TRUE((*guard)->renderers.empty());
  EXPECT_EQ((*guard)->proxy_port, 0);
  EXPECT_TRUE(new_log_lines().empty());
}

TEST_F(StateInHome, new_state_with_two_custom_names_logs_exactly_one_line) {
  ASSERT_TRUE(save_custom_names(device_dir(), {{"r1", "Kitchen"}, {"r2", "Study"}}).ok());
  auto state = new_state(corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts(),
                         device_dir());

  const auto lines = new_log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(ends_with(lines[0], "Loaded 2 custom device name(s) from disk")) << lines[0];
  auto guard = state->lock();
  ASSERT_TRUE(guard.ok());
  EXPECT_EQ((*guard)->custom_names, (CustomNames{{"r1", "Kitchen"}, {"r2", "Study"}}));
}

TEST_F(StateInHome, new_state_takes_over_settings_and_sync_profiles_from_disk) {
  DeviceSettingsMap settings;
  settings["r1"].resync_delay_ms = 120;
  ASSERT_TRUE(save_device_settings(device_dir(), settings).ok());
  DeviceSyncProfiles profiles;
  DeviceSyncProfile kitchen;
  kitchen.display_name = "Kitchen";
  kitchen.offset_ms = 40;
  profiles.profiles["r1"] = kitchen;
  ASSERT_TRUE(save_sync_profiles(device_dir(), profiles).ok());

  auto state = new_state(corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts(),
                         device_dir());

  const auto lines = new_log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(ends_with(lines[0], "Loaded 1 device setting(s) from disk")) << lines[0];
  EXPECT_TRUE(ends_with(lines[1], "Loaded 1 device sync profile(s) from disk")) << lines[1];
  auto guard = state->lock();
  ASSERT_TRUE(guard.ok());
  EXPECT_EQ((*guard)->device_settings.at("r1").resync_delay_ms, 120u);
  EXPECT_EQ((*guard)->sync_profiles->profiles.profiles.at("r1").offset_ms, 40u);
}

TEST_F(StateInHome, persisting_a_strategy_for_an_unknown_renderer_still_saves_its_settings) {
  auto state = new_state(corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts(),
                         device_dir());
  ASSERT_TRUE(persist_renderer_strategy(*state, "uuid:unknown", "avt_direct").ok());

  const auto saved = load_device_settings(device_dir());
  ASSERT_EQ(saved.count("uuid:unknown"), 1u);
  EXPECT_EQ(saved.at("uuid:unknown").last_successful_strategy, "avt_direct");
  EXPECT_EQ(saved.at("uuid:unknown").resync_delay_ms, DeviceSettings{}.resync_delay_ms);
  auto guard = state->lock();
  ASSERT_TRUE(guard.ok());
  EXPECT_TRUE((*guard)->renderers.empty());
}

TEST_F(StateInHome, persisting_a_strategy_updates_the_registered_renderer_and_keeps_other_settings) {
  auto state = new_state(corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts(),
                         device_dir());
  {
    auto guard = state->lock();
    ASSERT_TRUE(guard.ok());
    renderer::Renderer known;
    known.id = "uuid:known";
    (*guard)->renderers.emplace(known.id, known);
    (*guard)->device_settings["uuid:known"].gapless_enabled = false;
  }
  ASSERT_TRUE(persist_renderer_strategy(*state, "uuid:known", "openhome").ok());

  auto guard = state->lock();
  ASSERT_TRUE(guard.ok());
  EXPECT_EQ((*guard)->renderers.at("uuid:known").last_successful_strategy, "openhome");
  const auto saved = load_device_settings(device_dir());
  EXPECT_EQ(saved.at("uuid:known").last_successful_strategy, "openhome");
  EXPECT_FALSE(saved.at("uuid:known").gapless_enabled);
}

TEST_F(StateInHome, persisting_the_remembered_strategy_again_leaves_the_file_alone_but_a_new_one_is_saved) {
  auto state = new_state(corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts(),
                         device_dir());
  ASSERT_TRUE(persist_renderer_strategy(*state, "uuid:same", "avt_direct").ok());
  const auto file = device_dir() / kDeviceSettingsFileName;
  ASSERT_TRUE(std::filesystem::remove(file));

  ASSERT_TRUE(persist_renderer_strategy(*state, "uuid:same", "avt_direct").ok());
  EXPECT_FALSE(std::filesystem::exists(file));

  ASSERT_TRUE(persist_renderer_strategy(*state, "uuid:same", "openhome").ok());
  const auto saved = load_device_settings(device_dir());
  ASSERT_EQ(saved.count("uuid:same"), 1u);
  EXPECT_EQ(saved.at("uuid:same").last_successful_strategy, "openhome");

  // A renderer registered after its strategy was remembered still gets it on its record.
  {
    auto guard = state->lock();
    ASSERT_TRUE(guard.ok());
    renderer::Renderer late;
    late.id = "uuid:same";
    (*guard)->renderers.emplace(late.id, late);
  }
  ASSERT_TRUE(persist_renderer_strategy(*state, "uuid:same", "openhome").ok());
  auto guard = state->lock();
  ASSERT_TRUE(guard.ok());
  EXPECT_EQ((*guard)->renderers.at("uuid:same").last_successful_strategy, "openhome");
}

// The folder is the state's own: two states in one process read and write only their own files.
TEST_F(StateInHome, two_states_on_two_folders_keep_to_their_own_files) {
  const std::filesystem::path other = home_ / "other";
  ASSERT_TRUE(save_custom_names(device_dir(), {{"r1", "Kitchen"}}).ok());
  ASSERT_TRUE(save_custom_names(other, {{"r1", "Study"}}).ok());
  const auto none = corvane::registry::registry_without_listeners();
  auto here = new_state(none, corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts(),
                        device_dir());
  auto there = new_state(none, corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts(),
                         other);
  EXPECT_EQ(here->device_dir(), device_dir());
  EXPECT_EQ((*here->lock())->custom_names.at("r1"), "Kitchen");
  EXPECT_EQ((*there->lock())->custom_names.at("r1"), "Study");

  ASSERT_TRUE(persist_renderer_strategy(*there, "r1", "openhome").ok());
  EXPECT_EQ(load_device_settings(other).at("r1").last_successful_strategy, "openhome");
  EXPECT_FALSE(std::filesystem::exists(device_dir() / kDeviceSettingsFileName));
}

TEST_F(StateInHome, persisting_a_strategy_on_a_poisoned_lock_changes_nothing) {
  auto state = new_state(corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts(),
                         device_dir());
  std::thread([&] {
    try {
      auto guard = state->lock();
      throw std::runtime_error("failed inside");
    } catch (const std::runtime_error&) {
    }
  }).join();

  const Status result = persist_renderer_strategy(*state, "r1", "avt_direct");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "poisoned lock: another task failed inside");
  EXPECT_FALSE(std::filesystem::exists(device_dir() / kDeviceSettingsFileName));
  auto guard = state->try_lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_TRUE((*guard)->device_settings.empty());
}

bool all_zero(const BootRandomBytes& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

TEST(BootRandomBytes, differ_between_states_and_are_never_left_zero) {
  const AppStateInner first;
  const AppStateInner second;
  EXPECT_NE(first.boot_random_bytes, second.boot_random_bytes);
  EXPECT_FALSE(all_zero(first.boot_random_bytes));
}

TEST(BootRandomBytes, without_a_random_source_are_two_version_4_uuids) {
  // A source that fails part-way must not leave its partial (or zero) bytes behind.
  const auto failing = [](std::span<std::uint8_t> out) -> Status {
    std::fill(out.begin(), out.begin() + 8, std::uint8_t{0xAA});
    return fail("random source unavailable");
  };
  const BootRandomBytes bytes = draw_boot_random_bytes(failing);
  for (std::size_t start : {std::size_t{0}, std::size_t{16}}) {
    EXPECT_EQ(bytes[start + 6] & 0xF0, 0x40) << start;
    EXPECT_EQ(bytes[start + 8] & 0xC0, 0x80) << start;
  }
  EXPECT_FALSE(std::equal(bytes.begin(), bytes.begin() + 16, bytes.begin() + 16));
  EXPECT_FALSE(std::all_of(bytes.begin(), bytes.begin() + 8, [](auto b) { return b == 0xAA; }));
}

}  // namespace
}  // namespace corvane::state
