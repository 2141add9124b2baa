#pragma once
// The user's choice of library folders: the submitted folders become the persisted source list
// (keeping the id, label and share fields of folders already configured) and the in-memory
// library folders of the application state.

#include <string>
#include <vector>

#include "common/result.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::local_library {

// Unresolvable folders are skipped; the file system's root and the system's own folders are
// refused, and a folder given twice is stored once.
Status set_library_paths(app_state_lock::AppStateLock& state, const std::vector<std::string>& paths);

}  // namespace corvane::local_library
