#pragma once
// The web-view transport spine: a script for the application's own pages that carries every
// transport command over a ladder of local paths (1: the proxy's loopback invoke route, 2: the
// corvane-transport scheme, 3: the bridge command, 4: the command's own IPC command) and, when
// all of them fail to deliver, the cloud relay (5). The shell's page API is frozen, so the
// spine does not wrap it: the API hands every call to the route the spine installs, together
// with the unwrapped invoke that tiers 3 and 4 use.

#include <cstdint>
#include <string>

namespace corvane::local_transport_http {

inline constexpr const char* kSchemeInvokeUrl = "corvane-transport://localhost/invoke";

struct SpineBootConfig {
  std::string transport_token;
  std::string machine_id;
  std::uint16_t proxy_port = 0;
  std::string relay_token;
};

// The configuration of this moment: the session token, machine id, bound port and relay token.
SpineBootConfig spine_boot_config();
// The same without the secrets and the port, for scripts that reach every page of the web
// view (document-start scripts); the page-load injection and the port push add them for the
// allowed origins only.
SpineBootConfig spine_public_boot_config();

std::string local_transport_spine_script(const SpineBootConfig& config);

// The statement that sets the port and token in a page whose origin is `origin`, and does
// nothing in any other page.
std::string transport_config_push_script(std::uint16_t port, const std::string& token, const std::string& origin);

}  // namespace corvane::local_transport_http
