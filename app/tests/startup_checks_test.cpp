// The start-up disk-access check on real folders and a network share (only a folder refused
// for lack of permission reaches the page) and the library source paths read from a real
// sources file.

#include "startup_checks.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "local_library/sources/permissions.hpp"
#include "local_library/sources/sources.hpp"
#include "logging/log_files.hpp"
#include "support/child_process.hpp"
#include "support/without_file_privileges.hpp"

namespace corvane::startup_checks {
namespace {

namespace fs = std::filesystem;

class RecordingSink final : public events::EventSink {
 public:
  void emit(std::string_view event_name, std::string payload_json) override {
    events.emplace_back(std::string(event_name), std::move(payload_json));
  }
  std::vector<std::pair<std::string, std::string>> events;
};

class StartupChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-startup-checks-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(root_ / "locked", fs::perms::owner_all, ignored);
    fs::remove_all(root_, ignored);
  }

  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    for (const auto& file : logging::list_connector_log_files(root_ / "logs")) {
      std::ifstream in(file);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
  }

  fs::path root_;
};

TEST_F(StartupChecksTest, only_a_first_folder_refused_for_permission_emits_and_every_outcome_is_logged_once) {
  fs::create_directories(root_ / "readable");
  std::ofstream(root_ / "readable" / "track.flac") << "x";
  fs::create_directories(root_ / "locked");
  fs::permissions(root_ / "locked", fs::perms::none);
  std::ofstream(root_ / "plain-file") << "x";

  struct Case {
    std::vector<fs::path> sources;
    bool emits;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{root_ / "readable"}, false},
      {{root_ / "readable", root_ / "locked"}, false},  // only the first is examined
      {{root_ / "locked", root_ / "readable"}, true},
      {{root_ / "unmounted-share"}, false},
      {{root_ / "plain-file"}, false},
  };
  const fs::path log_dir = root_ / "logs";
  EXPECT_EXIT(
      {
        logging::reset_for_tests();
        logging::init_rotating_logger(log_dir, "CorvaneConnector");
        testing::run_without_file_privileges([&] {
          permissions::WarnedFolders warned;
          for (const Case& c : cases) {
            RecordingSink sink;
            run_disk_access_check(warned, sink, c.sources);
            if (!c.emits) {
              EXPECT_TRUE(sink.events.empty()) << c.sources.size();
              continue;
            }
            ASSERT_EQ(sink.events.size(), 1u);
            EXPECT_EQ(sink.events[0].first, "fda-permission-required");
            EXPECT_EQ(sink.events[0].second,
                      R"({"error":"permission_denied","source_path":")" + (root_ / "locked").string() + "\"}");
          }
        });
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");

  std::size_t passed = 0, refused = 0, not_found = 0, other = 0;
  for (const std::string& line : log_lines()) {
    if (line.find("[FDA] startup check passed \u2014 file access OK") != std::string::npos) ++passed;
    if (line.find("[FDA] startup check FAILED \u2014 permission denied, emitting fda-permission-required") !=
        std::string::npos) {
      ++refused;
      EXPECT_NE(line.find("WARN"), std::string::npos) << line;
    }
    if (line.find("[FDA] source path not found at startup, may be unmounted: " + (root_ / "unmounted-share").string()) !=
        std::string::npos) {
      ++not_found;
      EXPECT_NE(line.find("INFO"), std::string::npos) << line;
    }
    if (line.find("[FDA] startup check error: ") != std::string::npos) ++other;
  }
  EXPECT_EQ(passed, 3u);
  EXPECT_EQ(refused, 1u);
  EXPECT_EQ(not_found, 1u);
  EXPECT_EQ(other, 1u);
}

// A first source on a share that answers every call with EACCES asks for permission; the same
// share gone (killed, its mount answering ENOTCONN) and a missing source only log.
TEST_F(StartupChecksTest, a_first_source_on_a_share_refusing_access_emits_and_a_gone_one_only_logs) {
  if (::geteuid() != 0 || !fs::exists("/dev/fuse")) GTEST_SKIP() << "FUSE mounts need root and /dev/fuse here";
  const fs::path folder = root_ / "share-folder", mount_point = root_ / "mnt", control = root_ / "share-state";
  fs::create_directories(folder / "Album");
  fs::create_directories(mount_point);
  std::ofstream(control) << "eacces";
  // Destroyed after the share's process: a killed share leaves its mount behind.
  const std::unique_ptr<const char, void (*)(const char*)> unmount(mount_point.c_str(), [](const char* at) {
    ::umount2(at, MNT_DETACH);
  });
  testing::ChildProcess share({FAKE_SHARE_BINARY, "--source", "//10.77.8.2/Music", "--control", control.string(),
                               folder.string(), mount_point.string()});
  const auto mounted = [&] {
    std::ifstream mounts("/proc/self/mounts");
    for (std::string line; std::getline(mounts, line);) {
      if (line.find(" " + mount_point.string() + " ") != std::string::npos) return true;
    }
    return false;
  };
  for (int i = 0; i < 200 && !mounted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!mounted()) GTEST_SKIP() << "the fake share could not be mounted";

  permissions::WarnedFolders warned;
  RecordingSink refused;
  run_disk_access_check(warned, refused, {mount_point, root_});
  ASSERT_EQ(refused.events.size(), 1u);
  EXPECT_EQ(refused.events[0].first, "fda-permission-required");
  EXPECT_EQ(refused.events[0].second,
            R"({"error":"permission_denied","source_path":")" + mount_point.string() + "\"}");

  share.kill_now();
  RecordingSink gone;
  run_disk_access_check(warned, gone, {mount_point});
  run_disk_access_check(warned, gone, {root_ / "never-mounted"});
  EXPECT_TRUE(gone.events.empty());
}

TEST(PermissionRequiredPayload, a_path_that_is_not_utf8_is_sent_with_replacement_characters) {
  EXPECT_EQ(permission_required_payload("/music/caf\xc3\xa9"),
            R"({"error":"permission_denied","source_path":"/music/caf)"
            "\xc3\xa9\"}");
  EXPECT_EQ(permission_required_payload("/music/\xff"),
            R"({"error":"permission_denied","source_path":"/music/)"
            "\xef\xbf\xbd\"}");
}

class SupportDirOverride {
 public:
  explicit SupportDirOverride(const fs::path& dir) { ::setenv("CORVANE_SUPPORT_DIR", dir.c_str(), 1); }
  ~SupportDirOverride() { ::unsetenv("CORVANE_SUPPORT_DIR"); }
  SupportDirOverride(const SupportDirOverride&) = delete;
  SupportDirOverride& operator=(const SupportDirOverride&) = delete;
};

TEST_F(StartupChecksTest, the_source_paths_are_those_of_the_sources_file_in_order_and_none_when_it_is_unreadable) {
  const SupportDirOverride support(root_ / "data");
  fs::create_directories(root_ / "data");
  EXPECT_TRUE(read_library_source_paths().empty());

  sources::LibrarySource first;
  first.id = "a";
  first.path = "/media/nas/Music";
  first.label = "NAS";
  sources::LibrarySource second = first;
  second.id = "b";
  second.path = "/home/listener/Music Files";
  std::ofstream(sources::sources_json_path()) << sources::serialize_sources({first, second});
  EXPECT_EQ(read_library_source_paths(), (std::vector<fs::path>{"/media/nas/Music", "/home/listener/Music Files"}));

  std::ofstream(sources::sources_json_path()) << R"({"sources": [)";
  EXPECT_TRUE(read_library_source_paths().empty());
}

TEST_F(StartupChecksTest, the_mount_status_refresh_logs_only_a_change) {
  const SupportDirOverride support(root_ / "data");
  fs::create_directories(root_ / "data");
  fs::create_directories(root_ / "present");
  sources::LibrarySource present;
  present.id = "a";
  present.path = (root_ / "present").string();
  present.label = "Here";
  sources::LibrarySource gone = present;
  gone.id = "b";
  gone.path = (root_ / "gone").string();
  std::ofstream(sources::sources_json_path()) << sources::serialize_sources({present, gone});

  const fs::path log_dir = root_ / "logs";
  EXPECT_EXIT(
      {
        logging::reset_for_tests();
        logging::init_rotating_logger(log_dir, "CorvaneConnector");
        run_mount_status_refresh();
        run_mount_status_refresh();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::size_t updated = 0;
  for (const std::string& line : log_lines()) {
    if (line.find("[Sources] startup") == std::string::npos) continue;
    EXPECT_NE(line.find("[Sources] startup mount status refresh updated 1 source(s)"), std::string::npos) << line;
    ++updated;
  }
  EXPECT_EQ(updated, 1u);
  const auto stored = sources::read_sources_json();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].status, "online");
  EXPECT_EQ((*stored)[1].status, "unmounted");
}

}  // namespace
}  // namespace corvane::startup_checks
