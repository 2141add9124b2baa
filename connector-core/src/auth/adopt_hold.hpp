#pragma once
// The hold that keeps a good live access token in use while the copy on disk has expired.

#include <optional>
#include <string_view>

#include "auth/access_adoption.hpp"

namespace corvane::auth::auth_session_adopt::adopt_hold {

// Holds the trimmed token; nothing, or a blank one, empties the hold.
void note_presentable_live_access(AccessAdoption& adoption, std::optional<std::string_view> token);

// A held token that is still presentable (or has no readable claim) wins over an expired
// copy on disk; a blank or expired one is let go.
bool should_hold_live_access_over_expired_disk(AccessAdoption& adoption);

}  // namespace corvane::auth::auth_session_adopt::adopt_hold
