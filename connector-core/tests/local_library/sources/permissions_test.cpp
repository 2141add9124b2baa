// Directory access on real folders: how a failed probe is classified and that each folder
// warns loudly once.

#include "local_library/sources/permissions.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "local_library/sources/source_health.hpp"
#include "support/discovery_log_capture.hpp"
#include "support/log_test_support.hpp"
#include "support/without_file_privileges.hpp"

namespace corvane::permissions {
namespace {

namespace fs = std::filesystem;
using Kind = AccessError::Kind;

AccessError classified_probe(WarnedFolders& warned, const fs::path& folder) {
  source_health::IoError error;
  EXPECT_FALSE(source_health::check_directory_access(warned, folder.string(), &error)) << folder;
  return AccessError::from(std::error_code(error.code, std::system_category()));
}

TEST(AccessError, the_error_kind_decides_the_class_and_other_errors_are_kept) {
  struct Case {
    int code;
    Kind kind;
  };
  const Case cases[] = {{EACCES, Kind::PermissionDenied}, {EPERM, Kind::PermissionDenied}, {ENOENT, Kind::NotFound},
                        {EIO, Kind::Other},               {ENOTDIR, Kind::Other},          {EHOSTDOWN, Kind::Other}};
  for (const Case& c : cases) {
    const auto classified = AccessError::from(std::error_code(c.code, std::system_category()));
    EXPECT_EQ(classified.kind, c.kind) << c.code;
    EXPECT_EQ(classified.error.value(), c.code);
  }
}

class DirectoryAccess : public log_test::TempDirTest {
 protected:
  WarnedFolders warned_;
};

TEST_F(DirectoryAccess, probes_of_real_folders_are_classified_by_their_failure) {
  fs::create_directories(root_ / "empty");
  fs::create_directories(root_ / "locked");
  fs::permissions(root_ / "locked", fs::perms::none);
  std::ofstream(root_ / "file") << "x";
  EXPECT_TRUE(source_health::check_directory_access(warned_, (root_ / "empty").string()));
  EXPECT_EQ(classified_probe(warned_, root_ / "missing").kind, Kind::NotFound);
  EXPECT_EQ(classified_probe(warned_, root_ / "file").kind, Kind::Other);
  testing::run_without_file_privileges(
      [&] { EXPECT_EQ(classified_probe(warned_, root_ / "locked").kind, Kind::PermissionDenied); });
  fs::permissions(root_ / "locked", fs::perms::owner_all);
}

TEST_F(DirectoryAccess, a_folder_that_stays_unreadable_warns_once) {
  const auto text_log = discovery_test::watch_text_log();
  const fs::path missing = root_ / "unmounted";
  for (int probe = 0; probe < 3; ++probe) (void)source_health::check_directory_access(warned_, missing.string());
  const std::string text = "[permissions] read_dir failed for " + missing.string() + ": No such file or directory (os error 2)";
  const auto warnings = text_log.lines_with(text);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("WARN"), std::string::npos) << warnings[0];
  // Another folder has its own first warning.
  (void)source_health::check_directory_access(warned_, (root_ / "other").string());
  EXPECT_EQ(text_log.lines_with("read_dir failed for " + (root_ / "other").string()).size(), 1u);
  // Another library owner remembers only its own warnings: its first probe of the folder warns.
  WarnedFolders other_owner;
  (void)source_health::check_directory_access(other_owner, missing.string());
  const auto again = text_log.lines_with(text);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_NE(again[1].find("WARN"), std::string::npos) << again[1];
}

}  // namespace
}  // namespace corvane::permissions
