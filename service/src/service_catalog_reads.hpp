#pragma once
// The catalogue reads that remote clients reach through the service's stream proxy: the
// governed album list and statistics, and the pair of log lines around a catalogue command.
// Blocking: run them on the blocking pool.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"
#include "local_library/commands/album_wall_order.hpp"
#include "local_library/commands/contracts.hpp"
#include "local_library/reads/read_governance.hpp"
#include "proxy/listener.hpp"

namespace corvane::local_library {
struct LibraryRuntime;
}

namespace corvane::service_catalog_reads {

using Instant = std::chrono::steady_clock::time_point;

// "entry command={}" at debug level; the start instant.
Instant log_start(std::string_view command);
// "busy command={} duration_ms={} error={}" at warning level.
void log_warn(std::string_view command, Instant started, std::string_view error);

// Admitted for the read's class, then the pooled read; refused admission is the busy error.
Result<nlohmann::json> governed_album_list(local_core_adapter::LocalCoreHandle& core,
                                           local_library::commands::album_wall_order::KeptOrder& kept,
                                           local_library::read_governance::ReadClass read_class,
                                           const local_library::read_governance::Token& token,
                                           const local_library::contracts::LocalLibraryListParams& params);
Result<nlohmann::json> governed_stats(local_core_adapter::LocalCoreHandle& core,
                                      local_library::read_governance::ReadClass read_class,
                                      const local_library::read_governance::Token& token);

// The catalogue API's album pages and statistics as the governed reads above, for remote
// clients: a page refused while the library scans logs its busy line.
void add_governed_catalog_providers(proxy::ProxyProviders& providers,
                                    const std::shared_ptr<local_library::LibraryRuntime>& library);

}  // namespace corvane::service_catalog_reads
