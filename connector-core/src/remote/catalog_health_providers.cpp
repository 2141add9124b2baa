#include "remote/catalog_health_providers.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "common/runtime.hpp"
#include "local_library/commands/album_wall.hpp"
#include "local_library/commands/catalog_reads.hpp"
#include "local_library/commands/catalog_stats.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/library_runtime.hpp"
#include "local_library/scan_orchestration/scan_skip_commands.hpp"
#include "state/app_support_dir.hpp"

namespace corvane::remote_proxy {

std::filesystem::path catalog_database_path() {
  return auth::app_support_dir() / "local-core" / "corvane-local.sqlite";
}

void add_catalog_api_providers(proxy::ProxyProviders& providers, runtime::Runtime* runtime,
                               std::shared_ptr<local_library::LibraryRuntime> library) {
  providers.catalog_ready = [] {
    std::error_code error;
    (void)std::filesystem::status(catalog_database_path(), error);
    return !error && std::filesystem::exists(catalog_database_path(), error);
  };
  if (runtime == nullptr || !library) return;
  namespace commands = local_library::commands;
  // The statistics and album reads are coalesced and bounded by the library itself.
  providers.catalog_stats = [runtime, library] {
    return await_read([&](auto done) {
      commands::local_library_get_stats(library->core, library->read_flights, *runtime, std::move(done));
    });
  };
  providers.catalog_albums = [runtime, library](std::uint32_t limit, std::uint32_t offset) {
    local_library::contracts::LocalLibraryListParams params;
    params.limit = limit;
    params.offset = offset;
    return await_read(
        [&](auto done) { commands::local_library_get_albums(library, *runtime, params, std::move(done)); });
  };
  providers.catalog_album = [core = library->core](std::string_view id) {
    return commands::local_library_get_album(*core, id);
  };
  providers.catalog_labels = [core = library->core] { return commands::local_library_get_labels(*core, std::nullopt); };
  providers.catalog_composers = [core = library->core] {
    return commands::local_library_get_composers(*core, std::nullopt);
  };
  providers.catalog_scan_skips = [core = library->core](std::uint32_t limit, std::uint32_t offset) {
    return commands::local_library_list_scan_skips(*core, limit, offset);
  };
}

}  // namespace corvane::remote_proxy
