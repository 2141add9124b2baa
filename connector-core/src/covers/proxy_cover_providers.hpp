#pragma once
// The cover routes of the local stream proxy, answered from the cover stores.

#include "proxy/listener.hpp"

namespace corvane::cover_serve {

// Installs the /cover/, /artwork/ and /thumb/ providers.
void install_proxy_cover_providers(proxy::ProxyProviders& providers);

}  // namespace corvane::cover_serve
