#include "state/app_support_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "state/device_files.hpp"
#include "support/log_test_support.hpp"

namespace corvane::auth {
namespace {

using log_test::ScopedEnv;

TEST(AppSupportDir, follows_the_override_then_the_xdg_data_home_then_home_then_working_directory) {
  struct Case {
    std::optional<std::string> support_dir;
    std::optional<std::string> data_home;
    std::optional<std::string> home;
    std::string expected;
  };
  const Case cases[] = {
      {"/data/corvane", "/xdg/data", "/home/ann", "/data/corvane"},
      {"  relative/dir \t", std::nullopt, "/home/ann", "relative/dir"},
      {"\xC2\xA0/nbsp\xC2\xA0", std::nullopt, "/home/ann", "/nbsp"},
      {"   ", std::nullopt, "/home/ann", "/home/ann/.local/share/corvane"},
      {std::nullopt, std::nullopt, "/home/ann", "/home/ann/.local/share/corvane"},
      {std::nullopt, "/xdg/data", "/home/ann", "/xdg/data/corvane"},
      // Relative and empty base directories are ignored.
      {std::nullopt, "xdg/data", "/home/ann", "/home/ann/.local/share/corvane"},
      {std::nullopt, "", "/home/ann", "/home/ann/.local/share/corvane"},
      {std::nullopt, std::nullopt, " /home/spaced ", " /home/spaced /.local/share/corvane"},
      {std::nullopt, "/xdg/data", std::nullopt, "/xdg/data/corvane"},
      {std::nullopt, std::nullopt, std::nullopt, "./.local/share/corvane"},
      {std::nullopt, std::nullopt, "", "./.local/share/corvane"},
  };
  for (const Case& c : cases) {
    ScopedEnv support("CORVANE_SUPPORT_DIR", c.support_dir);
    ScopedEnv data_home("XDG_DATA_HOME", c.data_home);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(app_support_dir().string(), c.expected)
        << c.support_dir.value_or("<unset>") << " | " << c.data_home.value_or("<unset>") << " | "
        << c.home.value_or("<unset>");
  }
}

TEST(AppSupportDir, data_logs_and_caches_each_follow_their_own_base_directory) {
  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> data_home;
    std::optional<std::string> state_home;
    std::optional<std::string> cache_home;
    std::optional<std::string> data;
    std::optional<std::string> logs;
    std::string cache;
  };
  const Case cases[] = {
      {"/home/ann", std::nullopt, std::nullopt, std::nullopt, "/home/ann/.local/share/corvane",
       "/home/ann/.local/state/corvane/logs", "/home/ann/.cache/corvane"},
      {"/home/ann", "/d", "/s", "/c", "/d/corvane", "/s/corvane/logs", "/c/corvane"},
      {"/home/ann", "d", "s", "c", "/home/ann/.local/share/corvane",
       "/home/ann/.local/state/corvane/logs", "/home/ann/.cache/corvane"},
      {std::nullopt, std::nullopt, "/s", std::nullopt, std::nullopt, "/s/corvane/logs",
       "./.cache/corvane"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "./.cache/corvane"},
  };
  // The override moves the data directory only.
  ScopedEnv support("CORVANE_SUPPORT_DIR", "/override");
  for (const Case& c : cases) {
    ScopedEnv home("HOME", c.home);
    ScopedEnv data_home("XDG_DATA_HOME", c.data_home);
    ScopedEnv state_home("XDG_STATE_HOME", c.state_home);
    ScopedEnv cache_home("XDG_CACHE_HOME", c.cache_home);
    const std::string label = c.home.value_or("<unset>") + " " + c.data_home.value_or("<unset>");
    const auto data = user_data_dir();
    const auto logs = user_log_dir();
    EXPECT_EQ(data ? std::optional(data->string()) : std::nullopt, c.data) << label;
    EXPECT_EQ(logs ? std::optional(logs->string()) : std::nullopt, c.logs) << label;
    EXPECT_EQ(app_cache_dir().string(), c.cache) << label;
    EXPECT_EQ(app_support_dir().string(), "/override") << label;
  }
}

// Everything a program writes at start-up from a fresh home folder, in a child process (the
// text logger starts once per process): the text log, the diagnostic log and the per-device
// settings, each where the user's base directories say, every folder made private.
class FreshHomeLayout : public log_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    home_ = root_ / "home";
    std::filesystem::create_directory(home_);
  }

  void start_up_in_a_child() {
    EXPECT_EXIT(
        {
          logging::reset_for_tests();
          logging::init_rotating_logger_inner(logging::log_dir(), logging::kBaseName, false, false);
          diagnostic_log::DiagnosticLog(diagnostic_log::log_path()).log("info", "system", "started");
          const bool saved = state::save_pinned_ips(state::data_directory(), {"10.0.0.9"}).ok();
          std::_Exit(saved ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }

  // Every folder from `base` (exclusive) down to `leaf` is private to the user.
  static void expect_private_chain(const std::filesystem::path& base, const std::filesystem::path& leaf) {
    for (std::filesystem::path at = leaf; at != base && at.has_relative_path(); at = at.parent_path()) {
      EXPECT_EQ(log_test::mode_of(at), 0700u) << at;
    }
  }

  std::filesystem::path home_;
};

TEST_F(FreshHomeLayout, files_land_in_the_xdg_defaults_under_home) {
  ScopedEnv home("HOME", home_.string());
  ScopedEnv support("CORVANE_SUPPORT_DIR", std::nullopt);
  ScopedEnv data_home("XDG_DATA_HOME", std::nullopt);
  ScopedEnv state_home("XDG_STATE_HOME", std::nullopt);
  ScopedEnv cache_home("XDG_CACHE_HOME", std::nullopt);
  start_up_in_a_child();

  const auto logs = home_ / ".local/state/corvane/logs";
  const auto data = home_ / ".local/share/corvane";
  EXPECT_TRUE(std::filesystem::is_regular_file(logs / "CorvaneConnector_rCURRENT.log"));
  EXPECT_TRUE(std::filesystem::is_regular_file(data / "corvane-diagnostic.jsonl"));
  EXPECT_TRUE(std::filesystem::is_regular_file(home_ / ".corvane" / "pinned_device_ips.json"));
  expect_private_chain(home_, logs);
  expect_private_chain(home_, data);
  EXPECT_EQ(log_test::mode_of(home_ / ".corvane"), 0700u);
  EXPECT_EQ(app_support_dir(), data);
  EXPECT_FALSE(std::filesystem::exists(home_ / "Library"));
}

TEST_F(FreshHomeLayout, set_base_directories_take_the_files_and_the_override_moves_only_the_data_directory) {
  ScopedEnv home("HOME", home_.string());
  ScopedEnv support("CORVANE_SUPPORT_DIR", (root_ / "support").string());
  ScopedEnv data_home("XDG_DATA_HOME", (root_ / "data").string());
  ScopedEnv state_home("XDG_STATE_HOME", (root_ / "state").string());
  ScopedEnv cache_home("XDG_CACHE_HOME", (root_ / "cache").string());
  start_up_in_a_child();

  EXPECT_TRUE(std::filesystem::is_regular_file(root_ / "state/corvane/logs/CorvaneConnector_rCURRENT.log"));
  EXPECT_TRUE(std::filesystem::is_regular_file(root_ / "data/corvane/corvane-diagnostic.jsonl"));
  expect_private_chain(root_, root_ / "state/corvane/logs");
  expect_private_chain(root_, root_ / "data/corvane");
  EXPECT_EQ(app_support_dir(), root_ / "support");
  EXPECT_EQ(app_cache_dir(), root_ / "cache/corvane");
  // Only the per-device settings stay in the home folder.
  std::vector<std::string> in_home;
  for (const auto& entry : std::filesystem::directory_iterator(home_)) in_home.push_back(entry.path().filename());
  EXPECT_EQ(in_home, std::vector<std::string>{".corvane"});
}

class DataFolderAccess : public log_test::TempDirTest {};

TEST_F(DataFolderAccess, an_existing_data_folder_loses_group_and_other_access_and_the_folders_above_keep_theirs) {
  struct Case {
    std::optional<unsigned> existing_mode;  // nothing: the folder is missing
    unsigned expected;
  };
  const Case cases[] = {
      {std::nullopt, 0700}, {0755, 0700}, {0750, 0700}, {0707, 0700}, {0700, 0700}, {0500, 0500},
  };
  const std::filesystem::path parent = root_ / "share";
  std::filesystem::create_directory(parent);
  ::chmod(parent.c_str(), 0755);
  for (const Case& c : cases) {
    const std::filesystem::path data = parent / "corvane";
    std::filesystem::remove_all(data);
    if (c.existing_mode) {
      std::filesystem::create_directory(data);
      ::chmod(data.c_str(), *c.existing_mode);
    }
    ScopedEnv support("CORVANE_SUPPORT_DIR", data.string());
    const auto label = c.existing_mode ? std::to_string(*c.existing_mode) : std::string("missing");
    EXPECT_TRUE(secure_app_support_dir().ok()) << label;
    EXPECT_EQ(log_test::mode_of(data), c.expected) << label;
    EXPECT_EQ(log_test::mode_of(parent), 0755u) << label;
    ::chmod(data.c_str(), 0700);
  }
  // A file where the folder should be is no data folder.
  std::filesystem::remove_all(parent / "corvane");
  log_test::write_text(parent / "corvane", "");
  ScopedEnv support("CORVANE_SUPPORT_DIR", (parent / "corvane").string());
  EXPECT_FALSE(secure_app_support_dir().ok());
}

}  // namespace
}  // namespace corvane::auth
