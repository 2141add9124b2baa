// How the service's refresh loop reads a failed refresh: which texts are permanent, which mean
// the token is unknown, and the back-off before the next try (2 s, 2 s, 4 s, then none).

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "auth/auth_refresh_backoff.hpp"

namespace corvane::auth {
namespace {

TEST(RefreshBackoffTest, the_permanent_back_off_doubles_from_2_seconds_and_ends_at_the_third_failure) {
  const std::optional<std::uint64_t> expected[] = {2, 2, 4, std::nullopt, std::nullopt};
  for (std::uint64_t failures = 0; failures < std::size(expected); ++failures) {
    SCOPED_TRACE(failures);
    EXPECT_EQ(permanent_refresh_backoff_after_failure(failures), expected[failures]);
  }
  EXPECT_EQ(kMaxPermanentRefreshRetries, 3u);
}

TEST(RefreshBackoffTest, permanent_texts_match_case_sensitively_and_not_found_in_any_case) {
  const struct {
    const char* error;
    bool permanent;
    bool not_found;
  } cases[] = {
      {"refresh failed: invalid_grant", true, false},
      {"refresh failed: INVALID_GRANT", false, false},
      {"refresh_token_not_found", true, true},
      {"Refresh_Token_Not_Found", false, true},
      {"refresh_token_already_used", true, false},
      {"the token family was revoked", true, false},
      {"refresh timed out after 8s", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(is_permanent_refresh_failure(c.error), c.permanent);
    EXPECT_EQ(refresh_error_is_token_not_found(c.error), c.not_found);
  }
}

}  // namespace
}  // namespace corvane::auth
