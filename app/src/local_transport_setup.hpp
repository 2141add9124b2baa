#pragma once
// The desktop application's side of the local transport: the transport command table's
// application handle and the bridge over it, and the proxy routes that act for the web
// interface (transport invoke, library routes) with their guard and CORS.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "proxy/listener.hpp"

namespace corvane::app::local_transport {

// Stores the application state as the table's handle (once); from then on the app manages
// the page's transport bridge over that table.
void store_app_handle(const platform::shell::AppHandle& app);

// Adds the application's part to the providers the proxy is started with: the invoke route
// (tier 1), the session-token guard, CORS for the shell's allowed origins, the library routes
// and the catalogue health; the invoke route runs the page's own command
// bodies with `app`'s context while the app lives.
void fill_app_proxy_providers(proxy::ProxyProviders& providers, const platform::shell::AppHandle& app);

// The transport spine in the pages: in every page at document start without the token and
// port (from the shell builder and on the main window), then with them on each load of a page
// whose origin the shell allows, and pushed once the proxy has bound.
void append_spine_to_builder(platform::shell::Builder& builder);
void add_spine_document_script(const platform::shell::Window& window);
void inject_spine_on_page_load(const platform::shell::Window& window, const platform::shell::PageLoadEvent& event);
void push_transport_config(const platform::shell::AppHandle& app, std::uint16_t port);

// The page origin as the page itself reports it, when the shell allows it; nothing otherwise.
std::optional<std::string> allowed_page_origin(std::string_view url);

}  // namespace corvane::app::local_transport
