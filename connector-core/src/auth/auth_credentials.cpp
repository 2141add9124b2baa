#include "auth/auth_credentials.hpp"

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "state/app_support_dir.hpp"

namespace corvane::auth {
namespace {

Result<std::string> required_credential_text(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return fail(std::string("missing field `") + key + "`");
  if (!found->is_string()) return fail(std::string("invalid type for field `") + key + "`: expected a string");
  return found->get<std::string>();
}

}  // namespace

std::filesystem::path auth_json_path() { return app_support_dir() / "auth.json"; }

Result<AuthCredentials> auth_credentials_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return fail("invalid type: expected an object");
  auto refresh_token = required_credential_text(value, "refresh_token");
  if (!refresh_token) return std::move(refresh_token).error();
  auto user_id = required_credential_text(value, "user_id");
  if (!user_id) return std::move(user_id).error();
  auto email = required_credential_text(value, "email");
  if (!email) return std::move(email).error();
  return AuthCredentials{std::move(*refresh_token), std::move(*user_id), std::move(*email)};
}

Result<AuthCredentials> parse_auth_credentials(std::string_view text) {
  auto parsed = json::parse_strict(text, kAuthJsonMaxBytes);
  if (!parsed) return std::move(parsed).error();
  return auth_credentials_from_json(*parsed);
}

Result<std::string> serialize_auth_credentials(const AuthCredentials& credentials) {
  nlohmann::ordered_json object;
  object["refresh_token"] = credentials.refresh_token;
  object["user_id"] = credentials.user_id;
  object["email"] = credentials.email;
  try {
    return object.dump(2);
  } catch (const nlohmann::json::exception& error) {
    return fail(error.what());
  }
}

}  // namespace corvane::auth
