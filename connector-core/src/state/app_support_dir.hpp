#pragma once
// Where both programs keep their files.

#include <filesystem>
#include <optional>

#include "common/result.hpp"

namespace corvane::auth {

// Every location is decided anew on every call and never created by the function naming it.
// The XDG base directories count only when they name an absolute path (relative values are
// ignored, as the XDG rules say); HOME counts when it is set and not empty.

// The data directory: CORVANE_SUPPORT_DIR (trimmed, when not empty) as given, else
// `user_data_dir()`, else ".local/share/corvane" under ".".
std::filesystem::path app_support_dir();

// Readies the data directory at start: created 0700 when missing; an existing one loses any
// access of group and others (an older install left it 0755), the folders above it untouched.
Status secure_app_support_dir();

// The data directory under the user's own folders, whatever CORVANE_SUPPORT_DIR says:
// "corvane" in $XDG_DATA_HOME, else ".local/share/corvane" under HOME; nothing without either.
std::optional<std::filesystem::path> user_data_dir();

// Where the logs go: "corvane/logs" in $XDG_STATE_HOME, else ".local/state/corvane/logs"
// under HOME; nothing without either.
std::optional<std::filesystem::path> user_log_dir();

// Files that can be made again: "corvane" in $XDG_CACHE_HOME, else ".cache/corvane" under
// HOME, else under ".".
std::filesystem::path app_cache_dir();

}  // namespace corvane::auth
