// Refreshes raced between processes on one data directory, against the fake cloud's rotating
// token endpoint: no refresh token is ever presented twice, the sign-in file is never seen torn
// or missing, a killed lock holder hands the lock on through the kernel, and token copies
// written side by side stay whole and owner-only.

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "auth_racer_process.hpp"
#include "common/hash.hpp"
#include "looping_reader.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

std::string lock_file_text(const SignInWorld& world) {
  return read_file_text(world.data_dir() / "auth.refresh.lock").value_or("<missing>");
}

TEST(AuthRace, four_racers_on_short_lived_tokens_never_present_a_token_twice) {
  SignInWorld world;
  ASSERT_TRUE(world.cloud().ready()) << world.cloud().ready_line();
  const auto first = world.sign_in(5s);
  ASSERT_FALSE(first.empty());

  LoopingReader reader(world.data_dir() / "auth.json", is_whole_fake_cloud_sign_in);
  std::vector<std::unique_ptr<AuthRacerProcess>> racers;
  for (int i = 0; i < 4; ++i) {
    racers.push_back(std::make_unique<AuthRacerProcess>(std::vector<std::string>{"refresh", "25"}));
    ASSERT_TRUE(racers.back()->ready()) << racers.back()->ready_line();
  }
  for (auto& racer : racers) ASSERT_TRUE(racer->go());
  for (auto& racer : racers) {
    const auto lines = racer->lines_until_done(60s);
    EXPECT_EQ(lines.back(), "DONE failures=0");
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with("REFRESH ok ")) << lines[i];
  }
  reader.stop();
  EXPECT_GT(reader.reads(), 0);
  EXPECT_EQ(reader.missing(), 0) << "auth.json vanished while it was replaced";
  EXPECT_EQ(reader.torn(), 0) << reader.last_torn();

  // The grants form one chain: each presents the token the one before it issued, and none a
  // token that was presented before.
  const auto grants = world.grants();
  ASSERT_GE(grants.size(), 4u);
  std::set<std::string> presented;
  std::string expected = hash::token_fingerprint(first);
  for (const auto& grant : grants) {
    EXPECT_EQ(grant["result"], "rotated") << grants.size() << " grants; " << grant.dump();
    EXPECT_EQ(grant["token_fp"], expected) << grant.dump();
    EXPECT_TRUE(presented.insert(grant.value("token_fp", "")).second) << "presented twice: " << grant.dump();
    expected = grant.value("issued_fp", "");
  }
  const auto on_disk = nlohmann::json::parse(read_file_text(world.data_dir() / "auth.json").value_or(""), nullptr, false);
  ASSERT_TRUE(on_disk.is_object());
  EXPECT_EQ(hash::token_fingerprint(on_disk.value("refresh_token", "")), expected) << "the last rotation is the one kept";
}

TEST(AuthRace, a_lock_holder_killed_mid_grant_hands_the_lock_on_and_its_token_is_granted_once) {
  SignInWorld world;
  ASSERT_TRUE(world.cloud().ready()) << world.cloud().ready_line();
  const auto token = world.sign_in(60s);
  ASSERT_TRUE(world.cloud().queue_fault("stall"));

  AuthRacerProcess holder({"refresh", "1"});
  ASSERT_TRUE(holder.ready() && holder.go()) << holder.ready_line();
  const auto stalled_deadline = std::chrono::steady_clock::now() + 10s;
  while (world.grants().empty() && std::chrono::steady_clock::now() < stalled_deadline) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(world.grants().size(), 1u) << "the first grant never reached the cloud";
  ASSERT_EQ(world.grants()[0]["outcome"], "stall");
  EXPECT_EQ(lock_file_text(world), std::to_string(holder.pid()) + "\n");
  holder.kill_now();

  AuthRacerProcess next({"refresh", "1"});
  ASSERT_TRUE(next.ready() && next.go()) << next.ready_line();
  const auto lines = next.lines_until_done(6s);
  ASSERT_EQ(lines.size(), 2u) << lines.back();
  EXPECT_TRUE(lines[0].starts_with("REFRESH ok ") && lines[0].ends_with(" rotated=1")) << lines[0];
  EXPECT_EQ(lines[1], "DONE failures=0");

  const auto grants = world.grants();
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_EQ(grants[1]["token_fp"], hash::token_fingerprint(token));
  EXPECT_EQ(grants[1]["result"], "rotated") << "the stalled grant spent nothing; the next one is the first to";
  EXPECT_EQ(lock_file_text(world), std::to_string(next.pid()) + "\n") << "the lock file stays and names its last holder";
}

TEST(AuthRace, a_racer_waits_while_a_live_process_holds_the_lock_and_goes_on_once_it_is_killed) {
  SignInWorld world;
  ASSERT_TRUE(world.cloud().ready()) << world.cloud().ready_line();
  world.sign_in(60s);

  AuthRacerProcess holder({"hold-lock"});
  ASSERT_TRUE(holder.ready()) << holder.ready_line();
  ASSERT_EQ(holder.read_line(5s), "LOCKED");
  // An old lock file of a live holder is never broken.
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::filesystem::last_write_time(world.data_dir() / "auth.refresh.lock", old);

  AuthRacerProcess waiter({"refresh", "1"});
  ASSERT_TRUE(waiter.ready() && waiter.go()) << waiter.ready_line();
  EXPECT_EQ(waiter.read_line(1500ms), "") << "it refreshed while another process held the lock";
  EXPECT_TRUE(world.grants().empty());
  holder.kill_now();

  const auto lines = waiter.lines_until_done(6s);
  EXPECT_EQ(lines.back(), "DONE failures=0");
  EXPECT_TRUE(lines.front().starts_with("REFRESH ok ")) << lines.front();
  EXPECT_EQ(world.grants().size(), 1u);
}

TEST(AuthRace, two_processes_saving_token_copies_leave_one_whole_owner_only_token) {
  SignInWorld world;
  ASSERT_TRUE(world.cloud().ready()) << world.cloud().ready_line();
  const auto token_file = world.data_dir() / "auth_token";
  // Long tokens, so that a copy torn between two writers cannot pass for a whole one.
  const std::string alpha(200, 'a');
  const std::string bravo(200, 'b');
  const std::regex whole("^(" + alpha + "|" + bravo + ")-[0-9]{6}\\s*$");

  std::atomic<int> loose_modes{0};
  std::mutex loose_mutex;  // guards loose_name
  std::string loose_name;
  const auto check_modes = [&] {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(world.data_dir(), ignored)) {
      struct stat status {};
      if (::lstat(entry.path().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
      if ((status.st_mode & 07777) != 0600) {
        ++loose_modes;
        const std::lock_guard lock(loose_mutex);
        loose_name = entry.path().filename().string();
      }
    }
  };

  const mode_t saved_mask = ::umask(0);
  std::optional<AuthRacerProcess> first(std::in_place, std::vector<std::string>{"save-tokens", "1000", alpha});
  std::optional<AuthRacerProcess> second(std::in_place, std::vector<std::string>{"save-tokens", "1000", bravo});
  ::umask(saved_mask);
  ASSERT_TRUE(first->ready() && second->ready());
  {
    LoopingReader reader(token_file, [&](const std::string& text) { return std::regex_match(text, whole); },
                         check_modes);
    EXPECT_EQ(first->lines_until_done(60s).back(), "DONE failures=0");
    EXPECT_EQ(second->lines_until_done(60s).back(), "DONE failures=0");
    reader.stop();
    EXPECT_GT(reader.reads(), 0);
    EXPECT_EQ(reader.missing(), 0);
    EXPECT_EQ(reader.torn(), 0) << reader.last_torn().substr(0, 80);
  }
  EXPECT_EQ(loose_modes.load(), 0) << loose_name;
  const auto last = read_file_text(token_file);
  ASSERT_TRUE(last);
  EXPECT_TRUE(std::regex_match(*last, whole));
  EXPECT_NE(last->find("-001000"), std::string::npos) << "the last copy is one writer's last";
}

}  // namespace
}  // namespace corvane
