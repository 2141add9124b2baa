#include "auth/auth_refresh_response.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "auth/auth_token_shape.hpp"
#include "common/json.hpp"

namespace corvane::auth::auth_refresh_http {

Result<RefreshedTokens> parse_refresh_response(std::string_view body, std::string_view sent_token,
                                               const RefreshTokenShapeTest& is_valid_refresh_token) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return fail(fmt::format("parse refresh response: {}", parsed.error().message));
  const nlohmann::json& answer = *parsed;
  const auto access = answer.is_object() ? answer.find("access_token") : answer.end();
  if (!answer.is_object() || access == answer.end() || !access->is_string()) {
    return fail("no access_token in response");
  }
  RefreshedTokens tokens;
  tokens.access_token = access->get<std::string>();
  if (!auth_token_shape::is_jwt_access_token(tokens.access_token)) {
    return fail(fmt::format("refresh returned malformed access token (len={})", tokens.access_token.size()));
  }
  const auto rotated = answer.find("refresh_token");
  if (rotated != answer.end() && rotated->is_string()) {
    tokens.refresh_token = rotated->get<std::string>();
    if (!is_valid_refresh_token(tokens.refresh_token)) {
      return fail(fmt::format("refresh returned corrupt token (len={})", tokens.refresh_token.size()));
    }
    return tokens;
  }
  if (!is_valid_refresh_token(sent_token)) {
    return fail(fmt::format("refresh omitted token and disk token is corrupt (len={})", sent_token.size()));
  }
  tokens.refresh_token = std::string(sent_token);
  return tokens;
}

}  // namespace corvane::auth::auth_refresh_http
