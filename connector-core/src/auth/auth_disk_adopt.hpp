#pragma once
// What the service's refresh loop and disk watch read from the data directory: a new token
// family in "auth.json" to adopt, the file's age, an access token's remaining life and the
// start-up hold-off after an install or update.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "auth/access_adoption.hpp"
#include "auth/live_token.hpp"
#include "common/time.hpp"

namespace corvane::auth {

struct AuthProcessState;
struct DeadRefreshFps;

// Hands the family on disk to the service's reload, unless its fingerprint is dead or `known`.
bool try_adopt_auth_json_from_disk(AuthProcessState& auth, const std::optional<std::string>& known);

std::optional<std::filesystem::file_time_type> auth_json_mtime();
bool auth_json_mtime_newer_than(std::optional<std::filesystem::file_time_type> noted);

// Whole seconds to the JWT's exp claim; none without a readable claim or when it is past.
std::optional<std::uint64_t> access_token_seconds_remaining(std::string_view token,
                                                            const time::Clock& clock = time::system_clock());

// A 401 may force a refresh only while "auth.json" holds a valid token that is not dead; else
// logs the skip for `fp`.
bool allow_validate_token_401_refresh(AuthProcessState& auth, std::string_view fp);

// The token the latest adoption parked, installed as the live token (it was checked and
// published when adopted).
void apply_pending_adopted_access(auth_session_adopt::AccessAdoption& adoption, LiveTokenStore& store);

inline constexpr std::chrono::seconds kRecentUpdateWindow{300};

// The installed service executable or "auth.recent_update_at" is at most 300 s old.
bool recent_install_or_update(const time::Clock& clock = time::system_clock());
// 45 s after a recent install or update, else 2 s.
std::chrono::seconds token_refresh_startup_holdoff(const time::Clock& clock = time::system_clock());
std::string_view startup_holdoff_log_label(const time::Clock& clock = time::system_clock());

}  // namespace corvane::auth
