#pragma once
// The catalogue reads that remote clients reach through the service's stream proxy: the album
// list and statistics as the governed asynchronous reads (read gate, admission, pooled
// connection, time limit, coalescing), never answered from the boot snapshot, and the pair of
// log lines around a catalogue command.

#include <chrono>
#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"
#include "local_library/commands/contracts.hpp"
#include "proxy/listener.hpp"

namespace corvane::runtime {
class Runtime;
}

namespace corvane::local_library {
struct LibraryRuntime;
}

namespace corvane::service_catalog_reads {

using Instant = std::chrono::steady_clock::time_point;

// "entry command={}" at debug level; the start instant.
Instant log_start(std::string_view command);
// "busy command={} duration_ms={} error={}" at warning level.
void log_warn(std::string_view command, Instant started, std::string_view error);

// Blocking: they wait for the read on the blocking pool of `runtime`, so never call them from
// one of its threads. A page refused while the library scans logs its busy line.
Result<nlohmann::json> governed_album_list(const std::shared_ptr<local_library::LibraryRuntime>& library,
                                           runtime::Runtime& runtime,
                                           const local_library::contracts::LocalLibraryListParams& params);
Result<nlohmann::json> governed_stats(const std::shared_ptr<local_library::LibraryRuntime>& library,
                                      runtime::Runtime& runtime);

// The catalogue API's album pages and statistics as the governed reads above.
void add_governed_catalog_providers(proxy::ProxyProviders& providers, runtime::Runtime& runtime,
                                    const std::shared_ptr<local_library::LibraryRuntime>& library);

}  // namespace corvane::service_catalog_reads
