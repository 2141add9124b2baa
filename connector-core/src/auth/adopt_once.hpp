#pragma once
// Reading an access token's expiry and the presentability rule every part of the sign-in
// applies: a token is presentable when it is not blank and its JWT "exp" claim is unreadable
// or less than 60 seconds in the past. Also the memory of the last published and the last
// discarded token, by fingerprint.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/time.hpp"

namespace corvane::auth::auth_session_adopt::adopt_once {

inline constexpr std::uint64_t kPresentableGraceSeconds = 60;

// The "exp" claim of a JWT: the second dot-separated piece, unpadded base64url, a JSON object
// whose "exp" is an integer of 0 or more. Nothing for anything else.
std::optional<std::uint64_t> access_jwt_exp(std::string_view token);

bool is_presentable_access_token(std::string_view token, const time::Clock& clock = time::system_clock());
// The first presentable candidate, trimmed, in the order given; none when no candidate is.
std::optional<std::string> select_presentable_access_token(const std::optional<std::string>& first,
                                                           const std::optional<std::string>& second,
                                                           const std::optional<std::string>& third,
                                                           const time::Clock& clock = time::system_clock());

}  // namespace corvane::auth::auth_session_adopt::adopt_once
