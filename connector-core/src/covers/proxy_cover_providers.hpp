#pragma once
// The cover routes of the local stream proxy, answered from the cover stores.

#include <memory>

#include "proxy/listener.hpp"

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::cover_serve {

// Fills the /cover/, /artwork/ and /thumb/ providers of the proxy the caller then starts; they
// read the catalogue of `core`, which they hold.
void add_cover_providers(proxy::ProxyProviders& providers, std::shared_ptr<local_core_adapter::LocalCoreHandle> core);

}  // namespace corvane::cover_serve
