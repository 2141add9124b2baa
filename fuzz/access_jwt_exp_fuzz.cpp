// Access tokens come from the page and from the hosted sign-in service: whatever the bytes,
// reading the "exp" claim never fails, and a claim read is one a whole token would give back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/adopt_once.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using corvane::auth::auth_session_adopt::adopt_once::access_jwt_exp;
  using corvane::auth::auth_session_adopt::adopt_once::is_presentable_access_token;
  const std::string_view token(reinterpret_cast<const char*>(data), size);
  const auto exp = access_jwt_exp(token);
  (void)is_presentable_access_token(token);
  if (!exp) return 0;
  // Only the second piece carries the claim: a different signature never changes it.
  const auto first_dot = token.find('.');
  const auto second_dot = token.find('.', first_dot + 1);
  const std::string resigned(second_dot == std::string_view::npos ? std::string(token) + ".x"
                                                                   : std::string(token.substr(0, second_dot)) + ".x");
  if (access_jwt_exp(resigned) != exp) std::abort();
  return 0;
}
