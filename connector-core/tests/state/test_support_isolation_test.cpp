// Which data directories count as a test harness's throw-away ones, and the guard that stops
// a harness path pointed anywhere else.

#include "state/test_support_isolation.hpp"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace corvane::test_support_isolation {
namespace {

namespace fs = std::filesystem;

class TestSupportIsolation : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name, value->c_str(), 1);
      else ::unsetenv(name);
    }
  }
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(TestSupportIsolation, a_path_counts_only_under_a_temporary_root_by_whole_components) {
  struct Case {
    const char* tmpdir;  // nullptr: unset
    std::string path;
    bool isolated;
  };
  const Case cases[] = {
      {nullptr, "", false},
      {nullptr, "/tmp", true},
      {nullptr, "/tmp/corvane-nothing-here/data", true},
      {nullptr, "/tmpx/data", false},
      {nullptr, "/tmp/../home/someone/.local/share/corvane", false},
      {nullptr, "/home/someone/.local/share/corvane", false},
      {"/srv/scratch", "/srv/scratch", true},
      {"/srv/scratch", "/srv/scratch/run-1/data/", true},
      {"/srv/scratch", "/srv/scratchy/data", false},
      // A blank TMPDIR adds no root; /tmp still counts.
      {" \t", "/tmp/run/data", true},
      {" \t", "/home/someone/data", false},
      // Neither the file-system root nor a relative value makes everything temporary.
      {"/", "/home/someone/data", false},
      {"scratch", "scratch/data", false},
  };
  for (const Case& c : cases) {
    if (c.tmpdir) ::setenv("TMPDIR", c.tmpdir, 1);
    else ::unsetenv("TMPDIR");
    EXPECT_EQ(is_isolated_temp_root(c.path), c.isolated) << "TMPDIR=" << (c.tmpdir ? c.tmpdir : "(unset)") << " "
                                                           << c.path;
  }
  // Other variables name roots too.
  ::setenv("TEMP", "/srv/other", 1);
  EXPECT_TRUE(is_isolated_temp_root("/srv/other/data"));
}

TEST_F(TestSupportIsolation, a_link_is_judged_by_where_it_points) {
  const fs::path folder = fs::path("/tmp") / ("isolation-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder / "real");
  fs::create_symlink(folder / "real", folder / "inside");
  fs::create_symlink("/usr", folder / "outside");
  EXPECT_TRUE(is_isolated_temp_root(folder / "inside"));
  // Under /tmp by name, but the data it names is not.
  EXPECT_FALSE(is_isolated_temp_root(folder / "outside"));
  fs::remove_all(folder);
}

TEST_F(TestSupportIsolation, a_folder_not_made_yet_is_judged_by_where_its_existing_part_points) {
  const fs::path folder = fs::path("/tmp") / ("isolation-leaf-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder / "real");
  fs::create_symlink(folder / "real", folder / "link-to-temp");
  fs::create_symlink("/usr", folder / "link-to-real-data");
  fs::create_symlink("/usr/corvane-not-made-yet", folder / "dangling-to-real-data");
  fs::create_symlink(folder / "real" / "not-made-yet", folder / "dangling-to-temp");
  fs::create_symlink("link-to-real-data", folder / "relative-link");
  struct Case {
    fs::path path;
    bool isolated;
  };
  const Case cases[] = {
      {folder / "real" / "new", true},
      {folder / "link-to-temp" / "new" / "deeper", true},
      {folder / "link-to-real-data" / "new", false},
      {folder / "link-to-real-data" / "new" / ".." / "..", false},
      {folder / "dangling-to-real-data", false},
      {folder / "dangling-to-real-data" / "new", false},
      {folder / "dangling-to-temp" / "new", true},
      {folder / "relative-link" / "new", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_isolated_temp_root(c.path), c.isolated) << c.path;
  fs::remove_all(folder);
}

TEST_F(TestSupportIsolation, the_guard_stops_for_real_data_and_names_the_caller) {
  assert_isolated_support_dir("/tmp/harness/data", "restart_test_harness_service");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(assert_isolated_support_dir("/home/someone/.local/share/corvane", "restart_test_harness_service"),
               "\\[test-isolation\\] restart_test_harness_service: refused support dir that is not under a temp "
               "root: /home/someone/.local/share/corvane");
}

}  // namespace
}  // namespace corvane::test_support_isolation
