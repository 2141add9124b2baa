#pragma once
// What the proxy's catalogue API reads in both programs: whether the catalogue file is there,
// its statistics, album pages, one album, labels, composers and the scan's skipped files.

#include <future>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"
#include "proxy/listener.hpp"

namespace corvane::runtime {
class Runtime;
}

namespace corvane::local_library {
struct LibraryRuntime;
}

namespace corvane::remote_proxy {

// Waits for a read that answers through a callback, on the calling thread: never a worker of
// the runtime that answers.
template <typename Start>
Result<nlohmann::json> await_read(Start start) {
  auto answer = std::make_shared<std::promise<Result<nlohmann::json>>>();
  auto read = answer->get_future();
  start([answer](Result<nlohmann::json> value) { answer->set_value(std::move(value)); });
  return read.get();
}

// "local-core/corvane-local.sqlite" in the data directory.
std::filesystem::path catalog_database_path();

// Without a runtime (or `library`) only readiness is answered and every read fails. The
// statistics and album pages join the program's coalesced reads; labels, composers and albums
// are read as the page's commands read them.
void add_catalog_api_providers(proxy::ProxyProviders& providers, runtime::Runtime* runtime,
                               std::shared_ptr<local_library::LibraryRuntime> library);

}  // namespace corvane::remote_proxy
