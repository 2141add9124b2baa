#pragma once
// What the proxy's catalogue health route reads in both programs: whether the catalogue file
// is there and its statistics.

#include "proxy/listener.hpp"

namespace corvane::runtime {
class Runtime;
}

namespace corvane::remote_proxy {

// "local-core/corvane-local.sqlite" in the data directory.
std::filesystem::path catalog_database_path();

// Without a runtime the health route reports no statistics.
void install_catalog_health_providers(proxy::ProxyProviders& providers, runtime::Runtime* runtime);

}  // namespace corvane::remote_proxy
