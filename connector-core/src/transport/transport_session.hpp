#pragma once
// The per-boot transport session token: HMAC-SHA256 of a fixed label under the process's
// random secret, minted once and compared in constant time; callers of the proxy's transport
// route present it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::transport_session {

// 28 ASCII characters, the HMAC message of the token and nothing else.
inline constexpr std::string_view kTokenLabel = "corvane-transport-session-v1";

// Mints and stores the token unless one is set; the first of racing calls wins.
void init_transport_session_token(std::span<const std::uint8_t> secret);
// The stored token (64 lower-case hexadecimal characters), nothing before minting.
std::optional<std::string> transport_session_token();
// False before minting; otherwise a comparison whose time depends on the length alone.
bool validate_transport_session_token(std::string_view presented);

}  // namespace corvane::transport_session
