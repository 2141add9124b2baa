#pragma once
// Which program may refresh the shared sign-in. While a live background service holds
// "service.lock", it owns refresh and the application must ask it for tokens; otherwise the
// application refreshes itself.

#include <string_view>

#include "common/result.hpp"

namespace corvane::auth::auth_refresh_owner {

// The background service owns refresh: a hand-off to it is in progress, or "service.lock"
// names a live service of this user.
bool service_refresh_owner_active();

// The owner of refresh when the service owns it, every other process when it does not.
bool may_refresh_in_this_process();

// The refresh gate of the application: fails with
// "refresh owned by corvane-service — use ensure_fresh_token" while the service owns refresh
// and this process is not the service.
Status block_gui_refresh_rotation(std::string_view caller);

// "service" (this process holds "service.lock"), "gui_via_ipc" (the service owns refresh) or
// "gui_legacy" (this process refreshes itself).
std::string_view refresh_owner_label();

}  // namespace corvane::auth::auth_refresh_owner
