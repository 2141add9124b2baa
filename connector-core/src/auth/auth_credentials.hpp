#pragma once
// The persisted sign-in: the record `auth.json` holds in the data directory, and its text form.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"

namespace corvane::auth {

// The signed-in account. The access token is not part of it: it lives in memory and in the
// access-token copy "auth_token".
struct AuthCredentials {
  std::string refresh_token;
  std::string user_id;
  std::string email;

  bool operator==(const AuthCredentials&) const = default;
};

// A sign-in is three short texts; anything larger is not one of ours and is not read.
inline constexpr std::uintmax_t kAuthJsonMaxBytes = 64 * 1024;

// "auth.json" in the data directory (decided anew on every call).
std::filesystem::path auth_json_path();

// The record in a parsed file: "refresh_token", "user_id" and "email" must each be a JSON
// string; other keys are ignored. The error is the reader's text, without a prefix.
Result<AuthCredentials> auth_credentials_from_json(const nlohmann::json& value);

// The record in a file's text, read strictly (a key given twice is an error).
Result<AuthCredentials> parse_auth_credentials(std::string_view text);

// The file's text: exactly the three keys in that order, two-space indent, no final newline.
// Fails when a value is not valid UTF-8 (JSON cannot carry it).
Result<std::string> serialize_auth_credentials(const AuthCredentials& credentials);

}  // namespace corvane::auth
