#include "auth/auth_refresh_backoff.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "auth/dead_refresh_fps.hpp"
#include "auth/refresh_error_text.hpp"
#include "common/ascii.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::auth {
namespace {

constexpr std::string_view kBackoffTarget = "corvane_connector_core::auth";

}  // namespace

bool is_permanent_refresh_failure(std::string_view error_text) {
  return is_refresh_used_or_revoked(error_text) || error_text.find("refresh_token_already_used") != std::string_view::npos ||
         error_text.find("invalid_grant") != std::string_view::npos ||
         error_text.find("refresh_token_not_found") != std::string_view::npos;
}

bool refresh_error_is_token_not_found(std::string_view error_text) {
  return ascii::lower(error_text).find("refresh_token_not_found") != std::string::npos;
}

void mark_refresh_fp_dead_for_not_found(DeadRefreshFps& dead, AuthHealthPublisher& health, std::string_view fp) {
  mark_refresh_fp_dead(dead, health, fp);
  CORVANE_LOG_WARN(kBackoffTarget, "[Auth:lifecycle] refresh fp={} not found \u2014 dead this boot until re-login", fp);
}

std::optional<std::uint64_t> permanent_refresh_backoff_after_failure(std::uint64_t failures) {
  if (failures >= kMaxPermanentRefreshRetries) return std::nullopt;
  return std::uint64_t{2} << (failures == 0 ? 0 : failures - 1);
}

void emit_auth_refresh_backoff(std::uint64_t interval_secs, std::string_view fp, std::uint64_t consecutive,
                               std::string_view error_text) {
  CORVANE_LOG_WARN(kBackoffTarget, "[Auth:lifecycle] permanent refresh backoff {}s ({}/{}) fp={} error={}", interval_secs,
                   consecutive, kMaxPermanentRefreshRetries, fp, error_text);
  diagnostic_log::log("warn", "auth", "auth_refresh_backoff",
                      {{"consecutive_permanent_failures", consecutive},
                       {"error", error_text},
                       {"event", "auth_refresh_backoff"},
                       {"fp", fp},
                       {"interval_secs", interval_secs},
                       {"max_permanent_retries", kMaxPermanentRefreshRetries}});
}

void halt_permanent_refresh_for_fp(DeadRefreshFps& dead, AuthHealthPublisher& health, std::string_view fp, std::uint64_t consecutive,
                                   std::string_view error_text) {
  mark_refresh_fp_dead(dead, health, fp);
  CORVANE_LOG_ERROR(kBackoffTarget,
                    "[Auth:lifecycle] permanent refresh halted after {} failures fp={} \u2014 waiting for new fp via seed or disk reload",
                    consecutive, fp);
  diagnostic_log::log("error", "auth", "auth_refresh_halted",
                      {{"consecutive_permanent_failures", consecutive},
                       {"error", error_text},
                       {"event", "auth_refresh_halted"},
                       {"fp", fp}});
}

}  // namespace corvane::auth
