#pragma once
// The catalogue rebuild with an observer of its promotion steps, for tests that stop it at
// each one: `reached` is called with the step's name ("built", "validated", "checkpointed",
// "fossil_linked", "side_files_moved", "promoted") on the rebuilding thread.

#include <filesystem>
#include <functional>
#include <string_view>

#include "local_library/engine_handle/local_core_adapter.hpp"

namespace corvane::local_core_adapter {

using RebuildStepReached = std::function<void(std::string_view step)>;

Result<SharedLibrary> rebuild_fossil_catalog(LocalCoreHandle& core, const std::filesystem::path& db_path,
                                             const local::Config& config, std::string_view reason,
                                             const RebuildStepReached& reached);

}  // namespace corvane::local_core_adapter
