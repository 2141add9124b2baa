#include "service_catalog_reads.hpp"

#include <nlohmann/json.hpp>

#include "local_library/commands/album_wall.hpp"
#include "local_library/commands/catalog_stats.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/library_runtime.hpp"
#include "logging/logging.hpp"

namespace corvane::service_catalog_reads {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::local_library::commands";

namespace governance = local_library::read_governance;

Result<nlohmann::json> governed(local_core_adapter::LocalCoreHandle& core, governance::ReadClass read_class,
                                const governance::Token& token, const governance::ReadOperation<nlohmann::json>& read) {
  auto admitted = governance::AdmissionGuard::enter(core, read_class, *token);
  if (!admitted) return std::move(admitted).error();
  std::optional<nlohmann::json> value;
  Status ran = governance::pool_catalog_read_step(core, *token, [&](sqlite::Database& db) -> Status {
    auto got = read(db);
    if (!got) return std::move(got).error();
    value.emplace(std::move(*got));
    return {};
  });
  if (!ran) return std::move(ran).error();
  return std::move(*value);
}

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

Result<nlohmann::json> governed_album_list(local_core_adapter::LocalCoreHandle& core,
                                           local_library::commands::album_wall_order::KeptOrder& kept,
                                           governance::ReadClass read_class, const governance::Token& token,
                                           const local_library::contracts::LocalLibraryListParams& params) {
  return governed(core, read_class, token, [&core, &kept, &params](sqlite::Database& db) {
    return local_library::commands::build_get_albums_payload(core, kept, db, params);
  });
}

Result<nlohmann::json> governed_stats(local_core_adapter::LocalCoreHandle& core, governance::ReadClass read_class,
                                      const governance::Token& token) {
  return governed(core, read_class, token,
                  [](sqlite::Database& db) { return local_library::commands::build_get_stats_payload(db); });
}

void add_governed_catalog_providers(proxy::ProxyProviders& providers,
                                    const std::shared_ptr<local_library::LibraryRuntime>& library) {
  providers.catalog_albums = [core = library->core, kept = library->album_wall_order](std::uint32_t limit,
                                                                                      std::uint32_t offset) {
    constexpr std::string_view kCommand = "local_library_get_albums";
    const Instant started = log_start(kCommand);
    local_library::contracts::LocalLibraryListParams params;
    params.limit = limit;
    params.offset = offset;
    auto page = governed_album_list(*core, *kept, governance::ReadClass::Priority, governance::ReadCancellation::make(),
                                    params);
    if (!page && page.error().message.find("library_busy_scanning") != std::string::npos) {
      log_warn(kCommand, started, page.error().message);
    }
    return page;
  };
  providers.catalog_stats = [core = library->core] {
    return governed_stats(*core, governance::ReadClass::Priority, governance::ReadCancellation::make());
  };
}

}  // namespace corvane::service_catalog_reads
