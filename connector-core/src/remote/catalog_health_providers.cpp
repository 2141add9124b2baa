#include "remote/catalog_health_providers.hpp"

#include <future>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/runtime.hpp"
#include "local_library/commands/catalog_stats.hpp"
#include "local_library/local_core_handle.hpp"
#include "state/app_support_dir.hpp"

namespace corvane::remote_proxy {

std::filesystem::path catalog_database_path() {
  return auth::app_support_dir() / "local-core" / "corvane-local.sqlite";
}

void add_catalog_health_providers(proxy::ProxyProviders& providers, runtime::Runtime* runtime,
                                  std::shared_ptr<local_core_adapter::LocalCoreHandle> core,
                                  std::shared_ptr<local_library::read_governance::ReadFlights> flights) {
  providers.catalog_ready = [] {
    std::error_code error;
    (void)std::filesystem::status(catalog_database_path(), error);
    return !error && std::filesystem::exists(catalog_database_path(), error);
  };
  if (runtime == nullptr || !core || !flights) return;
  providers.catalog_stats = [runtime, core = std::move(core),
                             flights = std::move(flights)]() -> std::optional<nlohmann::json> {
    // The read is coalesced and bounded (20 s) by the library itself.
    auto answer = std::make_shared<std::promise<Result<nlohmann::json>>>();
    auto read = answer->get_future();
    local_library::commands::local_library_get_stats(
        core, flights, *runtime,
        [answer](Result<nlohmann::json> stats) { answer->set_value(std::move(stats)); });
    auto stats = read.get();
    if (!stats) return std::nullopt;
    return std::move(*stats);
  };
}

}  // namespace corvane::remote_proxy
