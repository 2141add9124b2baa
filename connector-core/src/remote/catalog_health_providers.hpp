#pragma once
// What the proxy's catalogue API reads in both programs: whether the catalogue file is there,
// its statistics, album pages, one album, labels, composers and the scan's skipped files.

#include <memory>

#include "proxy/listener.hpp"

namespace corvane::runtime {
class Runtime;
}

namespace corvane::local_library {
struct LibraryRuntime;
}

namespace corvane::remote_proxy {

// "local-core/corvane-local.sqlite" in the data directory.
std::filesystem::path catalog_database_path();

// Without a runtime (or `library`) only readiness is answered and every read fails. The
// statistics and album pages join the program's coalesced reads; labels, composers and albums
// are read as the page's commands read them.
void add_catalog_api_providers(proxy::ProxyProviders& providers, runtime::Runtime* runtime,
                               std::shared_ptr<local_library::LibraryRuntime> library);

}  // namespace corvane::remote_proxy
