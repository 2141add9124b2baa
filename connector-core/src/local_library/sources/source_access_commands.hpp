#pragma once
// Whether the library's folders can be reached and read: a bounded listing probe per folder,
// the wake of the network share behind a source, the health records the monitor keeps, and
// the re-check of read access to the first source folder. Blocking; the command layer runs
// them on its blocking pool.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"
#include "local_library/sources/source_health.hpp"

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::local_library::source_access {

inline constexpr std::chrono::seconds kAccessProbeLimit{10};

// {path: listable within the limit}, one member per distinct path.
nlohmann::json check_sources_accessible(const std::vector<std::string>& paths,
                                        std::chrono::milliseconds limit = kAccessProbeLimit);
// Wakes and remounts the share of a configured source, its progress told through `core`; true
// once it answers.
Result<bool> attempt_wake_library_source(local_core_adapter::LocalCoreHandle& core, const std::string& source_id);
// {source id: status object} of every record of the map.
nlohmann::json check_source_health(const source_health::HealthMap& map);
// Probes the first configured source folder, a failure warned about once in `warned`;
// `granted` is called when it can be read again.
bool recheck_source_access(permissions::WarnedFolders& warned, const std::function<void()>& granted);

}  // namespace corvane::local_library::source_access
