#pragma once
// The desktop application's side of the local transport: the transport command table's
// application handle and the bridge's dispatcher, and the proxy routes that act for the web
// interface (transport invoke, library routes) with their guard and CORS.

#include "platform/shell.hpp"
#include "proxy/listener.hpp"

namespace corvane::runtime {
class Runtime;
}

namespace corvane::app::local_transport {

// Stores the application state as the table's handle (once) and fills the bridge's slots.
void store_app_handle(const platform::shell::AppHandle& app);

// The invoke route (tier 1), the session-token guard, CORS for the shell's allowed origins,
// the library routes and the catalogue health.
void install_proxy_providers(proxy::ProxyProviders& providers, runtime::Runtime* runtime);

}  // namespace corvane::app::local_transport
