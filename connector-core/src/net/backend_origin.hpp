#pragma once
// The cloud backend's API origin, the one deployment setting every backend call is built on,
// and the fleet key that backend shares with its installations.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::backend_origin {

inline constexpr const char* kDefaultApiOrigin = "https://api.corvane.io";
inline constexpr const char* kApiOriginVariable = "CORVANE_API_ORIGIN";

// CORVANE_API_ORIGIN when it is an http or https origin (scheme and authority, no path),
// otherwise the production origin. No trailing slash.
std::string api_origin();

// Some ISP and security-suite filters reset TLS handshakes to the primary API host name; the
// backend answers the same paths under an alternate host, and the bare domain of that host is
// probed to tell a filter from an outage.
inline constexpr const char* kDefaultAlternateApiOrigin = "https://api.corvane.app";
inline constexpr const char* kAlternateApiOriginVariable = "CORVANE_ALTERNATE_API_ORIGIN";
inline constexpr const char* kDefaultAlternateWebOrigin = "https://corvane.app";
inline constexpr const char* kAlternateWebOriginVariable = "CORVANE_ALTERNATE_WEB_ORIGIN";
std::string alternate_api_origin();
std::string alternate_web_origin();

// The authority of an origin (host, and port when given): "https://a.example:8443" gives
// "a.example:8443".
std::string_view host_of_origin(std::string_view origin);

// The key the backend expects on fleet diagnostics uploads and polls, shared with the backend's
// deployment. There is no built-in value: while CORVANE_FLEET_KEY is unset or blank, no fleet
// upload or poll is sent at all.
inline constexpr const char* kFleetKeyVariable = "CORVANE_FLEET_KEY";
std::optional<std::string> fleet_key();

// `text` without trailing slashes when that is an http or https origin (scheme and authority,
// no path, query or user part); nothing otherwise. Every origin setting is read through it.
std::optional<std::string> parse_origin(std::string_view text);

// The product's web origin: where the hosted shell and the published UI bundle trees live.
inline constexpr const char* kDefaultWebOrigin = "https://app.corvane.io";
inline constexpr const char* kWebOriginVariable = "CORVANE_WEB_ORIGIN";
std::string web_origin();

// The public key (Base64 of the 32 raw bytes of an Ed25519 key) that signs the published UI
// bundle pins. There is no built-in value: while CORVANE_UI_PIN_KEY is unset, blank or not a
// key, no pin is trusted and no bundle is downloaded.
inline constexpr const char* kUiPinKeyVariable = "CORVANE_UI_PIN_KEY";
std::optional<std::string> ui_pin_public_key();

}  // namespace corvane::backend_origin
