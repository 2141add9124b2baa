#include "state/auth_token.hpp"

#include <gtest/gtest.h>

#include "support/log_test_support.hpp"

namespace corvane::tunnel {
namespace {

class AuthTokenFileTest : public log_test::SupportDirTest {};

TEST_F(AuthTokenFileTest, a_saved_token_loads_back_from_a_private_file) {
  ::mode_t saved = ::umask(0);
  save_auth_token("  access-token-1 \n");
  ::umask(saved);
  EXPECT_EQ(load_auth_token(), "access-token-1");
  EXPECT_EQ(log_test::mode_of(root_ / "data"), 0700u);
  EXPECT_EQ(log_test::mode_of(root_ / "data" / "auth_token"), 0600u);
  save_auth_token("access-token-2");
  EXPECT_EQ(load_auth_token(), "access-token-2");
  clear_auth_token_file();
  EXPECT_EQ(load_auth_token(), std::nullopt);
  clear_auth_token_file();
}

TEST_F(AuthTokenFileTest, a_symbolic_link_is_not_read_as_the_token) {
  log_test::write_text(root_ / "elsewhere", "someone-elses-secret");
  std::filesystem::create_directories(root_ / "data");
  std::filesystem::create_symlink(root_ / "elsewhere", root_ / "data" / "auth_token");
  EXPECT_EQ(load_auth_token(), std::nullopt);
  clear_auth_token_file();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root_ / "data" / "auth_token")));
  EXPECT_TRUE(std::filesystem::exists(root_ / "elsewhere"));
}

}  // namespace
}  // namespace corvane::tunnel
