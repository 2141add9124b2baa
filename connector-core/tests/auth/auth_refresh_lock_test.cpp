#include "auth/auth_refresh_lock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/discovery_log_capture.hpp"
#include "support/log_test_support.hpp"

namespace corvane::auth {
namespace {

using namespace std::chrono_literals;

constexpr RefreshLockTiming kShortWait{std::chrono::milliseconds(300), std::chrono::milliseconds(50)};

class RefreshLockTest : public log_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    support_dir_.emplace("CORVANE_SUPPORT_DIR", (root_ / "support").string());
  }
  void TearDown() override {
    support_dir_.reset();
    TempDirTest::TearDown();
  }

  static void write_lock_file(const std::string& content) {
    std::filesystem::create_directories(refresh_lock_path().parent_path());
    std::ofstream(refresh_lock_path(), std::ios::binary | std::ios::trunc) << content;
  }
  static ino_t lock_file_inode() {
    struct stat status {};
    return ::stat(refresh_lock_path().c_str(), &status) == 0 ? status.st_ino : 0;
  }

  std::optional<log_test::ScopedEnv> support_dir_;
};

// A process id that no process has any more: a child that ended and was reaped.
std::uint32_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return static_cast<std::uint32_t>(child);
}

// The other program taking the lock: a child that acquires it, tells the parent, and holds it
// for `hold` (or until killed). Waited for and reaped by its owner.
class LockHoldingChild {
 public:
  explicit LockHoldingChild(std::chrono::milliseconds hold) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::alarm(10);  // never outlives a broken test
      auto taken = acquire_refresh_file_lock_blocking(kShortWait);
      const char answer = taken ? 'y' : 'n';
      (void)!::write(ready[1], &answer, 1);
      std::this_thread::sleep_for(hold);
      ::_exit(0);
    }
    ::close(ready[1]);
    pollfd readable{ready[0], POLLIN, 0};
    char answer = 'n';
    if (::poll(&readable, 1, 5000) == 1) (void)!::read(ready[0], &answer, 1);
    ::close(ready[0]);
    holds_ = answer == 'y';
  }
  ~LockHoldingChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }
  bool holds() const { return holds_; }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  void kill_and_reap() {
    ::kill(pid_, SIGKILL);
    reap();
  }

 private:
  void reap() {
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  bool holds_ = false;
};

TEST(RefreshLockTimingTest, a_waiter_polls_every_50_ms_for_up_to_120_seconds_and_a_holderless_file_goes_stale_at_120_s) {
  const RefreshLockTiming defaults;
  EXPECT_EQ(defaults.wait_limit, std::chrono::seconds(120));
  EXPECT_EQ(defaults.poll_pause, std::chrono::milliseconds(50));
  EXPECT_EQ(kRefreshLockStaleAge, std::chrono::seconds(120));
}

TEST_F(RefreshLockTest, an_uncontended_lock_is_a_private_file_naming_this_process) {
  auto taken = acquire_refresh_file_lock_blocking();
  ASSERT_TRUE(taken.ok()) << taken.error().message;
  EXPECT_LT(taken->wait_ms, 50u);
  EXPECT_EQ(log_test::read_text(refresh_lock_path()), std::to_string(::getpid()) + "\n");
  struct stat status {};
  ASSERT_EQ(::stat(refresh_lock_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(::stat(refresh_lock_path().parent_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  // A second open in the same process is excluded too; after the release it is taken.
  auto second = acquire_refresh_file_lock_blocking(kShortWait);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().message.starts_with("auth.refresh.lock: Resource temporarily unavailable (os error"))
      << second.error().message;
  { [[maybe_unused]] auto released = std::move(taken->lock); }
  EXPECT_TRUE(acquire_refresh_file_lock_blocking(kShortWait).ok());
}

TEST_F(RefreshLockTest, the_other_program_waits_while_one_holds_and_goes_on_after_the_release) {
  LockHoldingChild holder(400ms);
  ASSERT_TRUE(holder.holds());
  EXPECT_EQ(read_refresh_lock_holder_pid(refresh_lock_path()), holder.pid());
  const ino_t inode = lock_file_inode();

  auto taken = acquire_refresh_file_lock_blocking();
  ASSERT_TRUE(taken.ok()) << taken.error().message;
  EXPECT_GE(taken->wait_ms, 200u);
  EXPECT_EQ(read_refresh_lock_holder_pid(refresh_lock_path()), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(lock_file_inode(), inode);
}

TEST_F(RefreshLockTest, a_holder_killed_mid_hold_frees_the_lock_without_the_file_being_deleted) {
  LockHoldingChild holder(10s);
  ASSERT_TRUE(holder.holds());
  const ino_t inode = lock_file_inode();

  auto while_held = acquire_refresh_file_lock_blocking(kShortWait);
  ASSERT_FALSE(while_held.ok());
  EXPECT_TRUE(while_held.error().message.starts_with("auth.refresh.lock: ")) << while_held.error().message;

  holder.kill_and_reap();
  // The file still names the killed holder; the kernel has released its lock.
  EXPECT_FALSE(is_refresh_lock_holder_alive(*read_refresh_lock_holder_pid(refresh_lock_path())));
  auto taken = acquire_refresh_file_lock_blocking(kShortWait);
  ASSERT_TRUE(taken.ok()) << taken.error().message;
  EXPECT_EQ(lock_file_inode(), inode);
}

TEST_F(RefreshLockTest, a_new_holder_that_has_not_written_its_pid_yet_is_never_broken) {
  // The previous holder died and left its pid; a new holder has the lock but not yet written.
  write_lock_file(std::to_string(dead_pid()) + "\n");
  const ino_t inode = lock_file_inode();
  fs::UniqueFd new_holder(::open(refresh_lock_path().c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(new_holder.get(), LOCK_EX | LOCK_NB), 0);

  EXPECT_FALSE(break_stale_auth_refresh_lock_if_needed());
  EXPECT_FALSE(acquire_refresh_file_lock_blocking(kShortWait).ok());
  EXPECT_EQ(lock_file_inode(), inode);
}

TEST_F(RefreshLockTest, lock_file_texts_name_a_holder_only_as_a_plain_number) {
  struct Case {
    std::string content;
    std::optional<std::uint32_t> pid;
  };
  const Case cases[] = {
      {"", std::nullopt},          {"abc", std::nullopt},       {"+123", 123},
      {"0", 0},                    {" 42 \r\n", 42},            {"42\nabc\n", 42},
      {"\n42", std::nullopt},      {"-5", std::nullopt},        {"12abc", std::nullopt},
      {"4294967295", 4294967295u}, {"4294967296", std::nullopt}, {"++1", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_refresh_lock_holder_pid(c.content), c.pid) << '"' << c.content << '"';
  }
  EXPECT_EQ(read_refresh_lock_holder_pid(root_ / "missing"), std::nullopt);
}

TEST_F(RefreshLockTest, a_free_lock_left_by_a_gone_holder_is_reported_and_kept) {
  time::VirtualClock clock(std::chrono::system_clock::now());
  struct Case {
    std::string content;
    std::chrono::seconds file_age;
    bool reported;
    std::string log_text;  // when reported
    std::string beacon_text;
  };
  const std::uint32_t gone = dead_pid();
  const Case cases[] = {
      {std::to_string(gone) + "\n", 0s, true, "STALE holder PID dead pid=" + std::to_string(gone) + " — forcible break",
       "\"data\":{\"pid\":" + std::to_string(gone) + ",\"reason\":\"holder_pid_dead\"}"},
      {"0\n", 0s, true, "STALE holder PID dead pid=0 — forcible break", "\"reason\":\"holder_pid_dead\""},
      {std::to_string(::getpid()) + "\n", 600s, false, "", ""},
      {"abc", 60s, false, "", ""},
      {"abc", 130s, true, "STALE lock age 130s exceeded max — forcible break",
       "\"data\":{\"age_secs\":130,\"reason\":\"max_age\"}"},
      {"", 119s, false, "", ""},
      {"", 121s, true, "STALE lock age 121s exceeded max", "\"reason\":\"max_age\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content + " aged " + std::to_string(c.file_age.count()));
    write_lock_file(c.content);
    const ino_t inode = lock_file_inode();
    time::VirtualClock aged(std::chrono::system_clock::now());
    aged.advance(c.file_age);
    auto text_log = discovery_test::watch_text_log();
    auto beacons = discovery_test::watch_diagnostic_log();

    EXPECT_EQ(break_stale_auth_refresh_lock_if_needed(aged), c.reported);
    EXPECT_EQ(lock_file_inode(), inode);
    if (c.reported) {
      EXPECT_EQ(text_log.lines_with("[auth.refresh.lock] " + c.log_text).size(), 1u);
      const auto written = beacons.lines_with("auth_refresh_lock_stale_broken");
      ASSERT_EQ(written.size(), 1u);
      EXPECT_NE(written[0].find(c.beacon_text), std::string::npos) << written[0];
      EXPECT_NE(written[0].find("\"cat\":\"auth\""), std::string::npos) << written[0];
      EXPECT_NE(written[0].find("\"level\":\"warn\""), std::string::npos) << written[0];
    } else {
      EXPECT_TRUE(text_log.lines_with("[auth.refresh.lock]").empty());
    }
    // Either way the lock is free to take.
    EXPECT_TRUE(acquire_refresh_file_lock_blocking(kShortWait).ok());
  }
  std::filesystem::remove(refresh_lock_path());
  EXPECT_FALSE(break_stale_auth_refresh_lock_if_needed(clock));
}

TEST_F(RefreshLockTest, only_this_process_and_our_programs_count_as_live_holders) {
  EXPECT_FALSE(is_refresh_lock_holder_alive(0));
  EXPECT_TRUE(is_refresh_lock_holder_alive(static_cast<std::uint32_t>(::getpid())));
  EXPECT_FALSE(is_refresh_lock_holder_alive(dead_pid()));
  LockHoldingChild copy_of_us(5s);
  EXPECT_TRUE(is_refresh_lock_holder_alive(copy_of_us.pid()));
  // Process 1 runs some other program (or as another user): never one of ours.
  EXPECT_FALSE(is_refresh_lock_holder_alive(1));
}

}  // namespace
}  // namespace corvane::auth
