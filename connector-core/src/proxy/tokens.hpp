#pragma once
// Signed, expiring stream URLs: http://HOST:PORT/stream/SESSION/TOKEN/EXPIRY, where TOKEN is
// the lower-case hex HMAC-SHA256 of "SESSION:EXPIRY" under the process secret.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/time.hpp"

namespace corvane::proxy {

inline constexpr std::uint64_t kStreamUrlLifetimeSeconds = 28800;

std::string generate_token(std::span<const std::uint8_t> secret, std::string_view session_id,
                           std::uint64_t expiry);
// Under the process secret.
std::string generate_token(std::string_view session_id, std::uint64_t expiry);

// The base, a slash, the token, a slash and an expiry eight hours from now.
std::string sign_url(std::string_view base_url, std::string_view session_id,
                     const time::Clock& clock = time::system_clock());

// Constant-time check of a received token against the expiry as received.
bool validate_token(std::string_view session_id, std::string_view expiry_text, std::string_view token,
                    const time::Clock& clock = time::system_clock());
bool validate_token(std::span<const std::uint8_t> secret, std::string_view session_id,
                    std::string_view expiry_text, std::string_view token, const time::Clock& clock);

// "+123" and "123" parse; empty, signs alone, other characters and overflow do not.
std::optional<std::uint64_t> parse_expiry(std::string_view text);

std::optional<std::string> session_id_from_stream_url(std::string_view url);
std::optional<std::string> stream_url_host(std::string_view url);

// The session of a stream URL this process signed and that has not expired
// ("/stream/SESSION/TOKEN/EXPIRY"); nothing for any other URL.
std::optional<std::string> signed_stream_session(std::string_view url, const time::Clock& clock = time::system_clock());

// First 8 bytes of the id (the whole id when shorter), never cutting a character in two.
std::string session_id_prefix(std::string_view session_id);

}  // namespace corvane::proxy
