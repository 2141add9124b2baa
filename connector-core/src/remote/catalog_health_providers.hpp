#pragma once
// What the proxy's catalogue health route reads in both programs: whether the catalogue file
// is there and its statistics.

#include <memory>

#include "local_library/read_flights.hpp"
#include "proxy/listener.hpp"

namespace corvane::runtime {
class Runtime;
}

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::remote_proxy {

// "local-core/corvane-local.sqlite" in the data directory.
std::filesystem::path catalog_database_path();

// Without a runtime (or `core` or `flights`) the health route reports no statistics; the
// statistics read goes to the engine of `core` and joins the program's coalesced reads in `flights`.
void add_catalog_health_providers(proxy::ProxyProviders& providers, runtime::Runtime* runtime,
                                  std::shared_ptr<local_core_adapter::LocalCoreHandle> core,
                                  std::shared_ptr<local_library::read_governance::ReadFlights> flights);

}  // namespace corvane::remote_proxy
