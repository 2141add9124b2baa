#include "auth/auth_json_repair.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "auth/auth_credentials.hpp"
#include "auth/auth_expiry.hpp"
#include "auth/auth_token_shape.hpp"
#include "auth/token_fp.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::auth {
namespace {

constexpr std::string_view kRepairTarget = "corvane_connector_core::auth";

long long unix_seconds_for_quarantine() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : seconds;
}

std::string fingerprint_on_disk_or_unknown(const std::filesystem::path& path) {
  auto text = fs::read_file(path, kAuthJsonMaxBytes);
  if (!text) return "unknown";
  auto credentials = parse_auth_credentials(*text);
  return credentials ? token_fp(credentials->refresh_token) : std::string("unknown");
}

}  // namespace

Status quarantine_auth_json_file(std::string_view trigger) {
  const std::filesystem::path path = auth_json_path();
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return {};
  const std::string fp = fingerprint_on_disk_or_unknown(path);
  const std::string name = "auth.json.quarantined-" + std::to_string(unix_seconds_for_quarantine());
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (std::rename(path.c_str(), (folder / name).c_str()) != 0) {
    return fail(std::string("quarantine auth.json: ") + std::strerror(errno));
  }
  CORVANE_LOG_WARN(kRepairTarget, "[Auth:lifecycle] auth_json_quarantined trigger={} fp={} file={}", trigger, fp, name);
  diagnostic_log::log("warn", "auth", "auth_json_quarantined",
                      nlohmann::json{{"event", "auth_json_quarantined"},
                                     {"fp", fp},
                                     {"path", "authJsonRestore"},
                                     {"quarantine_file", name},
                                     {"trigger", trigger}});
  return {};
}

Status repair_torn_auth_json_on_disk() {
  const std::filesystem::path path = auth_json_path();
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return {};
  auto text = fs::read_file(path, kAuthJsonMaxBytes);
  if (!text) return fail("read auth.json: " + text.error().message);
  auto parsed = json::parse_strict(*text, kAuthJsonMaxBytes);
  if (!parsed) return fail("parse auth.json: " + parsed.error().message);
  if (const auto expiry = auth_expiry::auth_json_expires_at_field(*parsed)) {
    if (const auto reason = auth_expiry::classify_auth_expires_at(*expiry)) {
      CORVANE_LOG_WARN(kRepairTarget, "[Auth:lifecycle] corrupt expires_at ({}) — quarantining auth.json for clean re-seed",
                       *reason);
      return quarantine_auth_json_file("corrupt_expires_at");
    }
  }
  auto credentials = auth_credentials_from_json(*parsed);
  if (!credentials) return fail("parse auth.json: " + credentials.error().message);
  const std::string& token = credentials->refresh_token;
  if (auth_token_shape::is_torn_refresh_token(token)) {
    CORVANE_LOG_WARN(kRepairTarget, "[Auth:lifecycle] torn refresh token detected (len={} fp={}) — quarantining auth.json",
                     token.size(), token_fp(token));
    return quarantine_auth_json_file("torn_refresh_token");
  }
  return {};
}

}  // namespace corvane::auth
