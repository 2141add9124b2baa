#pragma once
// Where both programs keep their files.

#include <filesystem>

namespace corvane::auth {

// The data directory, decided anew on every call: CORVANE_SUPPORT_DIR (trimmed, when not
// empty) as given, else "Library/Application Support/Corvane" under HOME, else under ".".
// It does not create the directory.
std::filesystem::path app_support_dir();

// HOME as set (untrimmed), else ".".
std::filesystem::path home_dir();

}  // namespace corvane::auth
