// The token endpoint's answer to a refresh grant, as it arrives from the network: any bytes
// give a pair of tokens or one of the grant's own error texts, the access token is a JWT, and a
// kept refresh token is either the rotated one the answer carried or the one that was sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/auth_refresh_response.hpp"
#include "auth/auth_token_shape.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string_view sent = "rt-sent-token";
  const auto shape = [](std::string_view token) { return token.size() >= 8 && token.starts_with("rt-"); };
  auto result = corvane::auth::auth_refresh_http::parse_refresh_response(body, sent, shape);
  if (!result.ok()) {
    const std::string& text = result.error().message;
    if (!text.starts_with("parse refresh response: ") && text != "no access_token in response" &&
        !text.starts_with("refresh returned malformed access token (len=") &&
        !text.starts_with("refresh returned corrupt token (len=")) {
      std::abort();
    }
    return 0;
  }
  if (!shape(result->refresh_token)) std::abort();
  if (!corvane::auth::auth_token_shape::is_jwt_access_token(result->access_token)) std::abort();
  if (result->refresh_token != sent && body.find("refresh_token") == std::string_view::npos) std::abort();
  return 0;
}
