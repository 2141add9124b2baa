#pragma once
// How the page reaches the native side: whether the shell's IPC must be forced onto the
// message channel (a fetch to the IPC custom protocol hangs on macOS 26 and later for pages of
// the hosted shell), the forced-postMessage shim that does it, the tier-1 loopback rule and
// the transport configuration the page asks for.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"

namespace corvane::ipc_transport {

// The macOS product version. This platform has none, so nothing is ever forced here.
std::optional<std::string> macos_product_version();
// Forced when the version's major part (the text before the first ".", trimmed, an unsigned
// 32-bit number with at most one leading "+") is 26 or more.
bool force_postmessage_for_version(const std::optional<std::string>& version);
bool should_force_postmessage_ipc();

// The one shim text every route installs.
std::string_view force_postmessage_shim();

// The routes, each following the decision for `version`. The builder's warns as it adds the
// shim (a program builds its app once); the window's warns once an app, or for each window
// that has no app.
void append_force_postmessage_to_builder(platform::shell::Builder& builder, const std::optional<std::string>& version);
void register_document_start_shim(const platform::shell::Window& window, const std::optional<std::string>& version);

// When the app's setup hook started, kept in the app's state from then on.
struct AppBootTime {
  // Milliseconds since the Unix epoch.
  std::uint64_t unix_ms = 0;
};
// Now, as an app's boot time.
AppBootTime app_boot_time_now();

// The shell's own asset origins, the local bundle, the transport scheme, or a URL whose host
// is exactly localhost, 127.0.0.1 or [::1].
bool tier1_loopback_safe_for_origin(std::string_view origin);

// The reply of `ipc_transport_probe`, keys in contract order.
nlohmann::ordered_json probe_reply(std::string_view probe_id, bool force_post_message);

struct TransportConfigInputs {
  std::uint16_t port = 0;
  std::optional<std::string> token;
  std::optional<std::string> macos_product_version;
  std::string machine_id;
  std::optional<std::string> relay_token;
  std::uint64_t app_boot_unix_ms = 0;
};
// The `IpcTransportConfig` object, fields in contract order.
nlohmann::ordered_json transport_config(const TransportConfigInputs& inputs);

}  // namespace corvane::ipc_transport
