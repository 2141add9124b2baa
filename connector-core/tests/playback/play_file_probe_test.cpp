// The checks a library file passes before it is played: inside a library source, a regular
// file that opens, without blocking on a FIFO.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "playback/play_file_probe.hpp"
#include "support/without_file_privileges.hpp"

namespace corvane::commands {
namespace {

namespace fs = std::filesystem;

// A share remount that counts each attempt.
class RemountCounter : public playback::ShareRemount {
 public:
  bool attempt_play_time_remount_for_file(std::string_view) override {
    ++attempts;
    return false;
  }
  int attempts = 0;
};

class PlayFileProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-probe-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(PlayFileProbeTest, regular_files_open_and_everything_else_is_refused_at_once) {
  const fs::path file = root_ / "a.flac";
  std::ofstream(file) << "fLaC....";
  auto probe = probe_play_file(file.string());
  ASSERT_TRUE(probe) << probe.error().message;
  EXPECT_TRUE(probe->exists);
  EXPECT_TRUE(probe->readable);
  EXPECT_EQ(probe->size_bytes, 8u);

  const fs::path fifo = root_ / "pipe.flac";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto refused = probe_play_file(fifo.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Not a regular file: " + fifo.string());
  EXPECT_FALSE(probe_play_file(root_.string()));

  const auto missing = probe_play_file((root_ / "gone.flac").string());
  EXPECT_EQ(missing.error().message, "File not found: " + (root_ / "gone.flac").string());
  // Missing local files are no remount case: the answer comes at once.
  RemountCounter remount;
  const auto retried = probe_play_file_with_remount((root_ / "gone.flac").string(), &remount);
  EXPECT_EQ(retried.error().message, missing.error().message);
  EXPECT_EQ(remount.attempts, 0);
}

TEST_F(PlayFileProbeTest, unreadable_file_gives_the_permission_marker) {
  const fs::path file = root_ / "locked.flac";
  std::ofstream(file) << "x";
  fs::permissions(file, fs::perms::none);
  testing::run_without_file_privileges([&] {
    const auto refused = probe_play_file(file.string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "{\"file_path\":\"" + file.string() + "\",\"kind\":\"fda_permission_required\"}");
    EXPECT_FALSE(play_probe_error_is_remount_candidate(file.string(), refused.error().message));
  });
}

TEST(LibrarySources, paths_inside_a_source_by_whole_components) {
  const std::vector<fs::path> sources = {"/music", "/mnt/nas/Albums/"};
  struct Case {
    const char* path;
    bool inside;
  };
  const std::vector<Case> cases = {
      {"/music/a/b.flac", true},       {"/music", false},           {"/musicx/b.flac", false},
      {"/music/../etc/passwd", false}, {"relative/b.flac", false},  {"/mnt/nas/Albums/x.dsf", true},
      {"/mnt/nas/albums/x.dsf", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_inside_library_sources(c.path, sources), c.inside) << c.path;
  EXPECT_FALSE(is_inside_library_sources("/music/a.flac", {}));
}

}  // namespace
}  // namespace corvane::commands
