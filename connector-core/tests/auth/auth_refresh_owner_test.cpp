// Which program owns refresh, read from the real files a running service leaves: "service.lock"
// naming a live service, another program or a dead process, and the heartbeat's age.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "auth/auth_json_write.hpp"
#include "auth/auth_refresh_heartbeat.hpp"
#include "auth/auth_refresh_owner.hpp"
#include "auth/auth_test_support.hpp"
#include "auth/credentials_cleared.hpp"
#include "auth/dead_refresh_fps.hpp"
#include "auth/session_dead.hpp"
#include "auth/token_fp.hpp"
#include "auth/sign_in_process.hpp"
#include "common/time.hpp"
#include "service_control/service_handoff_scope.hpp"
#include "support/discovery_log_capture.hpp"
#include "support/service_socket_peer.hpp"

namespace corvane::auth::auth_refresh_owner {
namespace {

using log_test::write_text;
using namespace std::chrono_literals;

std::uint64_t heartbeat_clock_now() { return unix_seconds_now(time::system_clock()); }

std::uint32_t reaped_child_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return static_cast<std::uint32_t>(child);
}

class RefreshOwnerTest : public auth_test::AuthDataDirTest {
 protected:
  // This program's own hand-off depth: each test starts with none in progress.
  daemon::ServiceHandoffDepth handoff_;

  void lock_names(std::uint32_t pid) { write_text(data_ / "service.lock", std::to_string(pid) + "\n"); }
  void heartbeat(const std::string& text) { write_text(data_ / "auth.service_refresh_heartbeat", text); }
  void heartbeat_aged(std::int64_t age_seconds) {
    heartbeat(std::to_string(static_cast<std::int64_t>(heartbeat_clock_now()) - age_seconds));
  }
};

TEST(RefreshHeartbeat, a_heartbeat_counts_from_0_to_30_seconds_old_and_garbage_never_counts) {
  constexpr std::uint64_t kNow = 1'700'000'000;
  const struct {
    std::string text;
    bool fresh;
  } cases[] = {
      {"1700000000", true},   {"1699999970\n", true}, {" +1699999975 ", true}, {"1699999969", false},
      {"1700000001", false},  {"abc", false},         {"+123", false},         {"0", false},
      {"-1699999999", false}, {"1699999999x", false}, {"", false},             {"++1700000000", false},
      {"18446744073709551616", false}, {"17000 00000", false},
  };
  for (const auto& c : cases) EXPECT_EQ(heartbeat_text_is_fresh(c.text, kNow), c.fresh) << "'" << c.text << "'";
  EXPECT_EQ(parse_heartbeat_seconds("18446744073709551615"), UINT64_MAX);
}

TEST_F(RefreshOwnerTest, the_file_is_read_at_the_clock_s_time_and_its_edge_is_30_seconds) {
  time::VirtualClock clock(time::SystemTime{std::chrono::seconds(1'700'000'030)});
  EXPECT_FALSE(heartbeat_file_is_fresh(clock)) << "no file";
  heartbeat("1700000000");
  EXPECT_TRUE(heartbeat_file_is_fresh(clock));
  clock.advance(1s);
  EXPECT_FALSE(heartbeat_file_is_fresh(clock));
}

TEST_F(RefreshOwnerTest, only_the_service_writes_its_heartbeat_and_only_for_its_owner) {
  HeartbeatThrottle throttle;
  lock_names(reaped_child_pid());
  touch_service_refresh_heartbeat(throttle);
  EXPECT_FALSE(std::filesystem::exists(data_ / "auth.service_refresh_heartbeat")) << "not the process the lock names";

  lock_names(static_cast<std::uint32_t>(::getpid()));
  const time::VirtualClock clock(time::SystemTime{std::chrono::seconds(1'700'000'123)});
  {
    auth_test::ScopedUmask open_to_all(0);
    touch_service_refresh_heartbeat(throttle, clock);
  }
  EXPECT_EQ(log_test::read_text(data_ / "auth.service_refresh_heartbeat"), "1700000123");
  EXPECT_EQ(log_test::mode_of(data_ / "auth.service_refresh_heartbeat"), 0600u);
}

// Token answers touch the heartbeat on every request: the file is written once per second.
TEST_F(RefreshOwnerTest, the_heartbeat_is_written_once_a_second) {
  lock_names(static_cast<std::uint32_t>(::getpid()));
  const auto heartbeat = data_ / "auth.service_refresh_heartbeat";
  time::VirtualClock clock(time::SystemTime{std::chrono::seconds(1'700'000'500)});
  HeartbeatThrottle throttle;
  touch_service_refresh_heartbeat(throttle, clock);
  std::filesystem::remove(heartbeat);
  clock.advance(std::chrono::milliseconds(999));
  touch_service_refresh_heartbeat(throttle, clock);
  EXPECT_FALSE(std::filesystem::exists(heartbeat)) << "written again within the second";
  clock.advance(std::chrono::milliseconds(1));
  touch_service_refresh_heartbeat(throttle, clock);
  EXPECT_EQ(log_test::read_text(heartbeat), "1700000501");

  // A program that has written nothing yet writes at once, whatever another one wrote.
  std::filesystem::remove(heartbeat);
  HeartbeatThrottle other_program;
  touch_service_refresh_heartbeat(other_program, clock);
  EXPECT_EQ(log_test::read_text(heartbeat), "1700000501");
}

// Threads touching in the same second: the ones the throttle turns away return only once the
// heartbeat is on disk, as a socket answer that reports the touch relies on.
TEST_F(RefreshOwnerTest, a_touch_turned_away_within_the_second_returns_with_the_heartbeat_written) {
  lock_names(static_cast<std::uint32_t>(::getpid()));
  const auto heartbeat = data_ / "auth.service_refresh_heartbeat";
  time::VirtualClock clock(time::SystemTime{std::chrono::seconds(1'700'000'700)});
  HeartbeatThrottle throttle;
  constexpr int kThreads = 4;
  std::atomic<int> missing{0};
  for (int round = 0; round < 20; ++round) {
    std::filesystem::remove(heartbeat);
    clock.advance(1s);
    std::atomic<int> ready{0};
    std::vector<std::thread> touching;
    for (int i = 0; i < kThreads; ++i) {
      touching.emplace_back([&] {
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        touch_service_refresh_heartbeat(throttle, clock);
        if (!std::filesystem::exists(heartbeat)) ++missing;
      });
    }
    for (auto& thread : touching) thread.join();
  }
  EXPECT_EQ(missing.load(), 0);
}

// The application's view: who owns refresh for each state of "service.lock" and the heartbeat.
TEST_F(RefreshOwnerTest, ownership_follows_the_lock_holder_and_its_heartbeat) {
  service_test::NamedSleeper service(root_ / "bin", "corvane-service");
  service_test::NamedSleeper other(root_ / "other", "sleep");
  ASSERT_TRUE(service_test::wait_until([&] { return daemon::is_corvane_service_pid(service.pid()); }));
  const std::uint32_t gone = reaped_child_pid();

  const struct {
    const char* name;
    std::optional<std::uint32_t> holder;
    std::optional<std::int64_t> heartbeat_age;  // nothing: no heartbeat file
    bool refresh_owner;
    bool token_owner;
  } cases[] = {
      {"no service.lock", std::nullopt, 0, false, false},
      {"dead holder, fresh heartbeat", gone, 0, false, false},
      {"another program, fresh heartbeat", other.pid(), 0, false, false},
      {"service, heartbeat now", service.pid(), 0, true, true},
      {"service, heartbeat 25 s old", service.pid(), 25, true, true},
      {"service, heartbeat 31 s old", service.pid(), 31, false, true},
      {"service, heartbeat 5 s ahead", service.pid(), -5, false, true},
      {"service, no heartbeat", service.pid(), std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(data_ / "service.lock");
    std::filesystem::remove(data_ / "auth.service_refresh_heartbeat");
    if (c.holder) lock_names(*c.holder);
    if (c.heartbeat_age) heartbeat_aged(*c.heartbeat_age);
    EXPECT_EQ(service_refresh_owner_active(handoff_), c.refresh_owner);
    EXPECT_EQ(refresh_owner_inactive(handoff_), !c.refresh_owner);
    EXPECT_EQ(service_refresh_heartbeat_alive(handoff_), c.refresh_owner);
    EXPECT_EQ(gui_refresh_must_defer_to_service(handoff_), c.refresh_owner);
    EXPECT_EQ(service_token_owner_active(handoff_), c.token_owner);
    EXPECT_EQ(refresh_owner_label(handoff_), c.refresh_owner ? "gui_via_ipc" : "gui_legacy");
    EXPECT_EQ(may_refresh_in_this_process(handoff_), !c.refresh_owner);
    const Status gate = block_gui_refresh_rotation(handoff_, "test");
    EXPECT_EQ(static_cast<bool>(gate), !c.refresh_owner);
    if (!gate) {
      EXPECT_EQ(gate.error().message, "refresh owned by corvane-service \u2014 use ensure_fresh_token");
    }
  }
}

TEST_F(RefreshOwnerTest, a_hand_off_gives_the_service_refresh_even_without_a_lock_until_the_outermost_scope_ends) {
  const auto lines = discovery_test::watch_text_log();
  {
    daemon::ServiceHandoffScope outer(handoff_);
    {
      daemon::ServiceHandoffScope inner(handoff_);
      EXPECT_EQ(handoff_.depth.load(), 2u);
    }
    EXPECT_TRUE(service_refresh_owner_active(handoff_));
    EXPECT_TRUE(gui_refresh_must_defer_to_service(handoff_));
    EXPECT_TRUE(service_token_owner_active(handoff_));
    EXPECT_EQ(refresh_owner_label(handoff_), "gui_via_ipc");
    EXPECT_FALSE(block_gui_refresh_rotation(handoff_, "test"));
    EXPECT_FALSE(may_refresh_in_this_process(handoff_));
  }
  EXPECT_EQ(handoff_.depth.load(), 0u);
  EXPECT_FALSE(service_refresh_owner_active(handoff_));
  EXPECT_EQ(lines.lines_with("[AuthHandoff] handoff started \u2014 refresh ownership latched to service").size(), 1u);
  EXPECT_EQ(lines.lines_with("[AuthHandoff] handoff ended \u2014 refresh ownership normal").size(), 1u);

  daemon::ServiceHandoffScope::leave(handoff_);
  EXPECT_EQ(handoff_.depth.load(), 0u) << "a scope never entered does not wrap the depth";
}

TEST_F(RefreshOwnerTest, the_service_itself_may_always_refresh_and_is_labelled_service) {
  lock_names(static_cast<std::uint32_t>(::getpid()));
  heartbeat_aged(300);
  EXPECT_TRUE(block_gui_refresh_rotation(handoff_, "test"));
  EXPECT_FALSE(gui_refresh_must_defer_to_service(handoff_));
  EXPECT_EQ(refresh_owner_label(handoff_), "service");
}

// A 401 seen by the tunnel heartbeat must not force a refresh once the session is over (a
// sign-out, a revoked family) or the token family on disk is dead; a live sign-in, or none on
// disk at all, leaves the heartbeat free to ask for one.
TEST_F(RefreshOwnerTest, a_signed_out_session_or_a_dead_family_on_disk_suppresses_the_tunnel_s_forced_refresh) {
  const struct {
    const char* name;
    bool signed_in;
    bool family_dead;
    bool signed_out;
    bool session_expired;
    bool suppressed;
  } cases[] = {
      {"signed in", true, false, false, false, false},
      {"nothing on disk", false, false, false, false, false},
      {"the family on disk is dead", true, true, false, false, true},
      {"signed out", true, false, true, false, true},
      {"session expired, the sign-in still on disk", true, false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthProcessState sign_in(no_auth_health_listener());
    std::filesystem::remove(data_ / "auth.json");
    std::filesystem::remove(data_ / "auth.refused_fps");
    clear_user_credentials_cleared_marker();
    if (c.signed_in) {
      ASSERT_TRUE(write_auth_json_inner(sign_in, {auth_test::kTokenA, "user-1", "a@example.com"}, true));
    }
    if (c.family_dead) mark_refresh_fp_dead(sign_in.dead_refresh, sign_in.health, token_fp(auth_test::kTokenA));
    if (c.signed_out) {
      ASSERT_TRUE(clear_credentials_from_disk(sign_in, "daemon_ipc"));
    }
    if (c.session_expired) mark_session_expired(sign_in.session_dead, sign_in.health, "auth_family_revoked");
    EXPECT_EQ(tunnel_refresh_suppressed(sign_in), c.suppressed);
  }
  clear_user_credentials_cleared_marker();
}

TEST_F(RefreshOwnerTest, each_change_of_owner_writes_one_flip_beacon) {
  service_test::NamedSleeper service(root_ / "bin", "corvane-service");
  ASSERT_TRUE(service_test::wait_until([&] { return daemon::is_corvane_service_pid(service.pid()); }));
  const auto beacons = discovery_test::watch_diagnostic_log();
  const auto flips = [&] { return beacons.lines_with("\"auth_owner_flip\""); };

  // The application's first look always reports leaving "service".
  SeenOwnerLabel seen;
  note_refresh_owner_state(handoff_, seen, "ladder");
  note_refresh_owner_state(handoff_, seen, "ladder");
  ASSERT_EQ(flips().size(), 1u);
  auto flip = nlohmann::json::parse(flips()[0])["data"];
  EXPECT_EQ(flip, (nlohmann::json{{"caller", "ladder"}, {"event", "auth_owner_flip"}, {"from", "service"},
                                  {"reason", "service_heartbeat_stale"}, {"to", "gui_legacy"}}));

  lock_names(service.pid());
  heartbeat_aged(0);
  note_refresh_owner_state(handoff_, seen, "beacon");
  note_refresh_owner_state(handoff_, seen, "beacon");
  ASSERT_EQ(flips().size(), 2u);
  flip = nlohmann::json::parse(flips()[1])["data"];
  EXPECT_EQ(flip["from"], "gui_legacy");
  EXPECT_EQ(flip["to"], "gui_via_ipc");
  EXPECT_EQ(flip["reason"], "service_owns_refresh");

  // Every refusal of the refresh gate is reported, without de-duplication.
  EXPECT_FALSE(block_gui_refresh_rotation(handoff_, "gate"));
  EXPECT_FALSE(block_gui_refresh_rotation(handoff_, "gate"));
  EXPECT_EQ(flips().size(), 4u);
}

}  // namespace
}  // namespace corvane::auth::auth_refresh_owner
