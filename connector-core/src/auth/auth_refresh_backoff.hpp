#pragma once
// How the service's refresh loop reads a failed refresh: permanent (the token is refused) or
// transient, the back-off between permanent failures, and the halt after the third.

#include <cstdint>
#include <optional>
#include <string_view>

#include "auth/dead_refresh_fps.hpp"

namespace corvane::auth {

inline constexpr std::uint64_t kMaxPermanentRefreshRetries = 3;

bool is_permanent_refresh_failure(std::string_view error_text);
// Case-insensitive: "refresh_token_not_found" anywhere in the text.
bool refresh_error_is_token_not_found(std::string_view error_text);
void mark_refresh_fp_dead_for_not_found(DeadRefreshFps& dead, AuthHealthPublisher& health, std::string_view fp);

// 2 s for 0 and 1 failures, 4 s for 2, none from 3 on: the third halts.
std::optional<std::uint64_t> permanent_refresh_backoff_after_failure(std::uint64_t failures);

// The warning line and the "auth_refresh_backoff" beacon.
void emit_auth_refresh_backoff(std::uint64_t interval_secs, std::string_view fp, std::uint64_t consecutive,
                               std::string_view error_text);
// Marks the fingerprint dead; the error line and the "auth_refresh_halted" beacon.
void halt_permanent_refresh_for_fp(DeadRefreshFps& dead, AuthHealthPublisher& health, std::string_view fp, std::uint64_t consecutive, std::string_view error_text);

}  // namespace corvane::auth
