#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "auth/auth_json_write.hpp"
#include "auth/auth_test_support.hpp"
#include "auth/zelto_bridge_wake.hpp"
#include "service_control/daemon.hpp"
#include "support/discovery_log_capture.hpp"

namespace corvane::zelto_bridge_wake {
namespace {

using namespace std::chrono_literals;

TEST(ZeltoBridgeWakeTest, a_signal_is_logged_and_wakes_a_waiting_receiver) {
  const auto text_log = discovery_test::watch_text_log();
  BridgeWake wake;
  auto receiver = subscribe(wake);
  const std::uint64_t before = wake_count(wake);
  auto woken = std::async(std::launch::async, [&receiver] { return receiver.wait_for(10s); });
  signal(wake, "seed_credentials");
  EXPECT_EQ(woken.get(), watch::WaitResult::Changed);
  EXPECT_EQ(receiver.get_and_mark_seen(), before + 1);
  EXPECT_EQ(wake_count(wake), before + 1);
  EXPECT_EQ(receiver.wait_for(0s), watch::WaitResult::TimedOut) << "one signal wakes once";
  EXPECT_EQ(text_log.lines_with("[ZELTO] auth lifecycle signal reason=seed_credentials").size(), 1u);
}

class SignInWriteWakeTest : public auth_test::AuthDataDirTest {
 protected:
  void TearDown() override {
    daemon::remove_lockfile();
    auth_test::AuthDataDirTest::TearDown();
  }
};

TEST_F(SignInWriteWakeTest, a_written_sign_in_wakes_the_bridge_of_the_application_only) {
  const auth::AuthCredentials sign_in{auth_test::kTokenA, "user-1", "a@example.com"};
  const std::uint64_t before = wake_count(sign_in_.bridge_wake);
  ASSERT_TRUE(auth::write_auth_json_inner(sign_in_, sign_in, true));
  EXPECT_EQ(wake_count(sign_in_.bridge_wake), before + 1);

  ASSERT_TRUE(daemon::write_lockfile());
  ASSERT_TRUE(auth::write_auth_json_inner(sign_in_, sign_in, false));
  EXPECT_EQ(wake_count(sign_in_.bridge_wake), before + 1) << "the service has no relay bridge to wake";
}

}  // namespace
}  // namespace corvane::zelto_bridge_wake
