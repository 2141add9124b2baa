#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "auth/auth_json_read.hpp"
#include "auth/auth_json_write.hpp"
#include "auth/auth_refresh_lock.hpp"
#include "auth/auth_test_support.hpp"
#include "auth/credentials_cleared.hpp"
#include "auth/dead_refresh_fps.hpp"
#include "auth/token_fp.hpp"
#include "support/discovery_log_capture.hpp"

namespace corvane::auth {
namespace {

using auth_test::kTokenA;
using auth_test::kTokenB;
using log_test::read_text;
using log_test::write_text;

const AuthCredentials kSignIn{kTokenA, "user-1", "a@example.com"};

class SignOutTest : public auth_test::AuthDataDirTest {
 protected:
  void TearDown() override {
    clear_user_credentials_cleared_marker();
    auth_test::AuthDataDirTest::TearDown();
  }
  void sign_in() {
    ASSERT_TRUE(write_auth_json_inner(sign_in_, kSignIn, true));
    write_text(data_ / "auth_token", "access-token\n");
  }
  nlohmann::json marker() const { return nlohmann::json::parse(read_text(data_ / "auth.credentials_cleared")); }
  bool has_quarantined_file() const {
    for (const auto& name : data_files()) {
      if (name.starts_with("auth.json.quarantined-")) return true;
    }
    return false;
  }
};

TEST_F(SignOutTest, signing_out_removes_the_sign_in_and_leaves_a_marker_naming_the_wiped_token) {
  sign_in();
  const auto lines = discovery_test::watch_text_log();
  ASSERT_TRUE(clear_credentials_from_disk(sign_in_, "gui"));
  EXPECT_FALSE(std::filesystem::exists(data_ / "auth.json"));
  EXPECT_FALSE(std::filesystem::exists(data_ / "auth_token"));
  EXPECT_TRUE(credentials_cleared_marker_active());
  EXPECT_EQ(marker()["wiped_fp"], token_fp(kTokenA));
  EXPECT_TRUE(marker()["cleared_at"].is_number_unsigned());
  EXPECT_EQ(lines.lines_with("[Auth:lifecycle] clear_credentials caller=gui — removed auth.json and auth_token").size(),
            1u);

  // Both programs run it for one sign-out: the second finds nothing and says so.
  ASSERT_TRUE(clear_credentials_from_disk(sign_in_, "daemon_ipc"));
  EXPECT_TRUE(marker()["wiped_fp"].is_null());
}

TEST_F(SignOutTest, after_a_sign_out_only_a_new_sign_in_from_the_page_writes_auth_json) {
  sign_in();
  ASSERT_TRUE(clear_credentials_from_disk(sign_in_, "gui"));

  // A rotation that read the old sign-in earlier must not put it back.
  const Status rotated = write_auth_json_inner(sign_in_, {kTokenB, "user-1", "a@example.com"}, false);
  ASSERT_FALSE(rotated);
  EXPECT_EQ(rotated.error().message, "auth.json restore blocked after user wipe — sign in again to restore remote access");
  EXPECT_FALSE(std::filesystem::exists(data_ / "auth.json"));

  // A stale writer copied the old file back: the next rotation moves it aside, never adopts it.
  const std::string restored = *serialize_auth_credentials(kSignIn);
  write_text(data_ / "auth.json", restored);
  EXPECT_FALSE(write_auth_json_inner(sign_in_, {kTokenB, "user-1", "a@example.com"}, false));
  EXPECT_TRUE(has_quarantined_file());
  EXPECT_FALSE(std::filesystem::exists(data_ / "auth.json"));

  ASSERT_TRUE(write_auth_json_inner(sign_in_, {kTokenB, "user-2", "b@example.com"}, true));
  EXPECT_FALSE(credentials_cleared_marker_active());
  EXPECT_EQ(read_auth_json(sign_in_)->refresh_token, kTokenB);
}

TEST_F(SignOutTest, an_auth_json_that_cannot_be_removed_fails_the_sign_out_and_changes_nothing_else) {
  std::filesystem::create_directories(data_ / "auth.json");
  write_text(data_ / "auth_token", "access-token\n");
  mark_refresh_fp_dead(sign_in_.dead_refresh, sign_in_.health, "0badf00d");

  const Status cleared = clear_credentials_from_disk(sign_in_, "gui");
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().message, "remove auth.json: Is a directory");
  EXPECT_TRUE(credentials_cleared_marker_active());
  EXPECT_TRUE(std::filesystem::is_directory(data_ / "auth.json"));
  EXPECT_TRUE(std::filesystem::exists(data_ / "auth_token"));
  EXPECT_TRUE(is_refresh_fp_dead(sign_in_.dead_refresh, "0badf00d"));
}

// A refresh holds the lock from its read of "auth.json" to its write-back; the sign-out waits
// for it and removes what the refresh wrote, instead of being undone by it.
TEST_F(SignOutTest, a_sign_out_waits_for_the_refresh_that_holds_the_lock) {
  sign_in();
  auto held = acquire_refresh_file_lock_blocking();
  ASSERT_TRUE(held);
  std::atomic<bool> finished{false};
  std::jthread sign_out([this, &finished] {
    EXPECT_TRUE(clear_credentials_from_disk(sign_in_, "gui"));
    finished = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(finished);
  EXPECT_FALSE(credentials_cleared_marker_active());
  ASSERT_TRUE(persist_refresh_rotation(sign_in_, kSignIn, kTokenB));
  { auto released = std::move(*held); }
  sign_out.join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(std::filesystem::exists(data_ / "auth.json"));
  EXPECT_EQ(marker()["wiped_fp"], token_fp(kTokenB));
}

// A token that reaches a program outside a refresh (a token change, the service's answer) is
// copied under the refresh lock and not at all after a sign-out: a copy written behind the
// sign-out's removal would leave an access token on disk.
TEST_F(SignOutTest, a_token_copy_waits_for_the_lock_and_is_not_written_after_a_sign_out) {
  sign_in();
  auto held = acquire_refresh_file_lock_blocking();
  ASSERT_TRUE(held);
  std::atomic<bool> saved{false};
  std::jthread copy([&saved] { saved = save_token_copy_unless_signed_out("access-token-2"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(read_text(data_ / "auth_token"), "access-token\n");
  { auto released = std::move(*held); }
  copy.join();
  EXPECT_TRUE(saved);
  EXPECT_EQ(read_text(data_ / "auth_token"), "access-token-2");

  ASSERT_TRUE(clear_credentials_from_disk(sign_in_, "gui"));
  EXPECT_FALSE(save_token_copy_unless_signed_out("access-token-3"));
  EXPECT_FALSE(std::filesystem::exists(data_ / "auth_token"));
}

TEST_F(SignOutTest, the_marker_counts_as_present_whatever_kind_of_entry_it_is) {
  EXPECT_FALSE(credentials_cleared_marker_active());
  std::filesystem::create_directories(data_ / "auth.credentials_cleared");
  EXPECT_TRUE(credentials_cleared_marker_active());
  std::filesystem::remove(data_ / "auth.credentials_cleared");
  std::filesystem::create_symlink(data_ / "nowhere", data_ / "auth.credentials_cleared");
  EXPECT_TRUE(credentials_cleared_marker_active());
}

}  // namespace
}  // namespace corvane::auth
