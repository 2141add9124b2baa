#pragma once
// The folders the library engine was last synchronised to: `local-core/sources.json` in the
// data directory, beside the catalogue.

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace corvane::local_core_adapter {

struct LocalCoreHandle;

struct ActiveSourceState {
  std::vector<std::string> active_paths;
  bool operator==(const ActiveSourceState&) const = default;
};

std::filesystem::path active_source_state_path();

// A missing file is the empty state; unreadable or unparsable content is an error text.
Result<ActiveSourceState> load_active_source_state();
// Atomic replace (temporary file, fsync, rename) under an flock held across both programs; the
// writers of this program take their turn in `core`.
Status save_active_source_state(LocalCoreHandle& core, const ActiveSourceState& state);
Status reset_active_source_paths(LocalCoreHandle& core);

}  // namespace corvane::local_core_adapter
