#pragma once
// The cover routes of the local stream proxy, answered from the cover stores.

#include "proxy/listener.hpp"

namespace corvane::cover_serve {

// Fills the /cover/, /artwork/ and /thumb/ providers of the proxy the caller then starts.
void add_cover_providers(proxy::ProxyProviders& providers);

}  // namespace corvane::cover_serve
