// The two routes that install the forced-postMessage shim into the shell. They are the core's
// only calls into the GTK and WebKit shell, and live in a unit of their own, compiled outside
// the folder's batch: a program that links the rest of the IPC transport (the service, the
// tests) then links no toolkit, and each of its starts spares loading WebKit and GTK.

#include <atomic>
#include <memory>
#include <string>

#include "logging/logging.hpp"
#include "ui_bundle/ipc_transport.hpp"

namespace corvane::ipc_transport {
namespace {

constexpr std::string_view kRoutesTarget = "corvane_connector::ipc_transport";

// Whether the window route has warned for this app.
struct WindowShimWarned {
  std::atomic<bool> done{false};
};

std::string version_or_unknown(const std::optional<std::string>& version) { return version.value_or("?"); }

bool first_window_shim(const platform::shell::Window& window) {
  const auto app = window.app();
  if (!app) return true;
  app->manage(std::make_shared<WindowShimWarned>());
  return !app->state<WindowShimWarned>()->done.exchange(true);
}

}  // namespace

void append_force_postmessage_to_builder(platform::shell::Builder& builder, const std::optional<std::string>& version) {
  if (!force_postmessage_for_version(version)) return;
  CORVANE_LOG_WARN(kRoutesTarget, "[IPC] macOS {} \u2014 registering document-start postMessage IPC shim (#272)",
                   version_or_unknown(version));
  builder.document_start_script(std::string(force_postmessage_shim()));
}

void register_document_start_shim(const platform::shell::Window& window, const std::optional<std::string>& version) {
  if (!force_postmessage_for_version(version)) return;
  if (first_window_shim(window)) {
    CORVANE_LOG_WARN(kRoutesTarget, "[IPC] macOS {} \u2014 WKUserScript document-start postMessage IPC shim registered (#272)",
                     version_or_unknown(version));
  }
  (void)window.add_document_start_script(force_postmessage_shim());
}

}  // namespace corvane::ipc_transport
