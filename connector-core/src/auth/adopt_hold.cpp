#include "auth/adopt_hold.hpp"

#include <string>

#include "auth/adopt_once.hpp"
#include "common/ascii.hpp"
#include "logging/logging.hpp"

namespace corvane::auth::auth_session_adopt::adopt_hold {
namespace {

void let_go(AccessAdoption& adoption) { *adoption.held_live_access.lock() = std::nullopt; }

}  // namespace

void note_presentable_live_access(AccessAdoption& adoption, std::optional<std::string_view> token) {
  const std::string_view trimmed = token ? ascii::trim(*token) : std::string_view();
  // Written even over a poisoned lock: the newest token is always the one to hold.
  auto slot = adoption.held_live_access.lock();
  *slot = trimmed.empty() ? std::nullopt : std::optional<std::string>(std::string(trimmed));
}

bool should_hold_live_access_over_expired_disk(AccessAdoption& adoption) {
  std::optional<std::string> held;
  {
    auto slot = adoption.held_live_access.lock();
    if (slot.was_poisoned()) return false;
    held = *slot;
  }
  if (!held) return false;
  const std::string_view trimmed = ascii::trim(*held);
  if (trimmed.empty() || (adopt_once::access_jwt_exp(trimmed) && !adopt_once::is_presentable_access_token(trimmed))) {
    let_go(adoption);
    return false;
  }
  CORVANE_LOG_DEBUG("corvane_connector_core::auth::auth_session_adopt::adopt_hold",
                    "[Auth:lifecycle] hold live access \u2014 disk JWT still expired");
  return true;
}

}  // namespace corvane::auth::auth_session_adopt::adopt_hold
