#pragma once
// The web-view transport spine: a script for the application's own pages that carries every
// transport command over a ladder of local paths (1: the proxy's loopback invoke route, 2: the
// corvane-transport scheme, 3: the bridge command, 4: the command's own IPC command) and, when
// all of them fail to deliver, the cloud relay (5). The shell's page API is frozen, so the
// spine does not wrap it: the API hands every call to the route the spine installs, together
// with the unwrapped invoke that tiers 3 and 4 use.

#include <cstdint>
#include <string_view>
#include <string>
#include <vector>

namespace corvane::local_transport_http {

inline constexpr const char* kSchemeInvokeUrl = "corvane-transport://localhost/invoke";
// Tier 5's route on the backend's API origin.
inline constexpr const char* kRelayEndpointPath = "/api/transport/relay";
// Verification runs take tiers out of the ladder by number ("1,2,3"), as if their path had
// failed; unset in normal use.
inline constexpr const char* kTiersDownVariable = "CORVANE_VERIFY_TRANSPORT_TIERS_DOWN";

struct SpineBootConfig {
  std::string transport_token;
  std::string machine_id;
  std::uint16_t proxy_port = 0;
  std::string relay_token;
  std::string relay_url;
  std::vector<std::uint8_t> tiers_down;
};

// The configuration of this moment: the session token, machine id, the proxy's `bound_port`,
// relay token and relay endpoint.
SpineBootConfig spine_boot_config(std::uint16_t bound_port);
// The same without the secrets and the port, for scripts that reach every page of the web
// view (document-start scripts); the page-load injection and the port push add them for the
// allowed origins only.
SpineBootConfig spine_public_boot_config();

// The tiers named by the verification switch, each 1 to 5.
std::vector<std::uint8_t> spine_tiers_down();

std::string local_transport_spine_script(const SpineBootConfig& config);

// The statement that sets the port and token in a page whose origin is `origin`, and does
// nothing in any other page.
std::string transport_config_push_script(std::uint16_t port, const std::string& token, const std::string& origin);

}  // namespace corvane::local_transport_http
