#include "auth/auth_session_adopt.hpp"

#include "auth/auth_json_read.hpp"
#include "common/poison_mutex.hpp"
#include "logging/logging.hpp"
#include "state/auth_token.hpp"

namespace corvane::auth::auth_session_adopt {
namespace {

PoisonMutex<std::optional<std::string>>& adopted_access() {
  static PoisonMutex<std::optional<std::string>> token;
  return token;
}

}  // namespace

void adopt_and_publish_access_token(std::string_view access_token) {
  *adopted_access().lock() = std::string(access_token);
  tunnel::save_auth_token(access_token);
}

std::optional<std::string> adopted_access_token() { return *adopted_access().lock(); }

Result<RefreshOutcome> superseded_refresh_outcome(std::string_view access_token) {
  CORVANE_LOG_INFO("corvane_connector_core::auth::auth_session_adopt",
                   "[Auth:lifecycle] refresh result discarded — disk write superseded start_fp");
  auto on_disk = read_auth_json();
  if (!on_disk) return std::move(on_disk).error();
  adopt_and_publish_access_token(access_token);
  return RefreshOutcome{std::string(access_token), on_disk->refresh_token, false};
}

}  // namespace corvane::auth::auth_session_adopt
