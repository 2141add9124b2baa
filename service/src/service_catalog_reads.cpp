#include "service_catalog_reads.hpp"

#include <nlohmann/json.hpp>

#include "local_library/commands/album_wall.hpp"
#include "local_library/commands/catalog_stats.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/library_runtime.hpp"
#include "logging/logging.hpp"
#include "remote/catalog_health_providers.hpp"

namespace corvane::service_catalog_reads {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::local_library::commands";
constexpr std::string_view kAlbumListCommand = "local_library_get_albums";

}  // namespace

Instant log_start(std::string_view command) {
  CORVANE_LOG_DEBUG(kTarget, "entry command={}", command);
  return std::chrono::steady_clock::now();
}

void log_warn(std::string_view command, Instant started, std::string_view error) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  CORVANE_LOG_WARN(kTarget, "busy command={} duration_ms={} error={}", command, elapsed, error);
}

Result<nlohmann::json> governed_album_list(const std::shared_ptr<local_library::LibraryRuntime>& library,
                                           runtime::Runtime& runtime,
                                           const local_library::contracts::LocalLibraryListParams& params) {
  const Instant started = log_start(kAlbumListCommand);
  auto page = remote_proxy::await_read([&](auto done) {
    local_library::commands::read_album_page_governed(library, runtime, params, std::move(done));
  });
  if (!page && page.error().message.find("library_busy_scanning") != std::string::npos) {
    log_warn(kAlbumListCommand, started, page.error().message);
  }
  return page;
}

Result<nlohmann::json> governed_stats(const std::shared_ptr<local_library::LibraryRuntime>& library,
                                      runtime::Runtime& runtime) {
  if (auto gate = local_library::commands::ensure_library_read_initialized(*library->core); !gate) {
    return std::move(gate).error();
  }
  return remote_proxy::await_read([&](auto done) {
    local_library::commands::read_stats_governed(library->core, library->read_flights, runtime, std::move(done));
  });
}

void add_governed_catalog_providers(proxy::ProxyProviders& providers, runtime::Runtime& runtime,
                                    const std::shared_ptr<local_library::LibraryRuntime>& library) {
  providers.catalog_albums = [&runtime, library](std::uint32_t limit, std::uint32_t offset) {
    local_library::contracts::LocalLibraryListParams params;
    params.limit = limit;
    params.offset = offset;
    return governed_album_list(library, runtime, params);
  };
  providers.catalog_stats = [&runtime, library] { return governed_stats(library, runtime); };
}

}  // namespace corvane::service_catalog_reads
