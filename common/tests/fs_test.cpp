#include "common/fs.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace corvane::fs {
namespace {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-fs-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::filesystem::path root_;
};

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST_F(FsTest, atomic_write_replaces_content_and_sets_the_mode) {
  const auto path = root_ / "auth.json";
  ASSERT_TRUE(write_file_atomic(path, "old", FileMode::Shared).ok());
  ASSERT_TRUE(write_file_atomic(path, "new", FileMode::Private).ok());
  EXPECT_EQ(*read_file(path), "new");
  EXPECT_EQ(mode_of(path), 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_), {}), 1);
}

TEST_F(FsTest, atomic_write_into_a_missing_folder_fails_cleanly) {
  EXPECT_FALSE(write_file_atomic(root_ / "missing" / "x.json", "{}").ok());
}

// A writer killed at any moment leaves either the old or a complete new file.
TEST_F(FsTest, writer_killed_mid_write_never_leaves_a_torn_file) {
  const auto path = root_ / "settings.json";
  const std::string old_content(256 * 1024, 'a');
  ASSERT_TRUE(write_file_atomic(path, old_content).ok());
  for (int round = 0; round < 5; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (char fill = 'b';; fill = fill == 'z' ? 'b' : static_cast<char>(fill + 1)) {
        (void)write_file_atomic(path, std::string(256 * 1024, fill));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 7 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const auto content = read_file(path);
    ASSERT_TRUE(content.ok());
    ASSERT_EQ(content->size(), old_content.size());
    EXPECT_EQ(content->find_first_not_of(content->front()), std::string::npos)
        << "mixed content after kill in round " << round;
  }
}

TEST_F(FsTest, read_file_refuses_files_over_the_cap) {
  const auto path = root_ / "big";
  ASSERT_TRUE(write_file_atomic(path, std::string(100, 'x')).ok());
  EXPECT_FALSE(read_file(path, 99).ok());
  EXPECT_TRUE(read_file(path, 100).ok());
  EXPECT_FALSE(read_file(root_ / "absent").ok());
}

TEST_F(FsTest, private_folders_and_no_follow_appends) {
  const auto folder = root_ / "a" / "b";
  ASSERT_TRUE(create_private_dirs(folder).ok());
  EXPECT_EQ(mode_of(root_ / "a"), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_TRUE(create_private_dirs(folder).ok());

  const auto target = root_ / "target";
  const auto link = folder / "log";
  std::filesystem::create_symlink(target, link);
  EXPECT_FALSE(open_append_no_follow(link).ok());
  EXPECT_FALSE(std::filesystem::exists(target));

  auto fd = open_append_no_follow(folder / "real.log");
  ASSERT_TRUE(fd.ok());
  ::close(*fd);
  EXPECT_EQ(mode_of(folder / "real.log"), 0600u);
}

}  // namespace
}  // namespace corvane::fs
