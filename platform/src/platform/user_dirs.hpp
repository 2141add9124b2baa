#pragma once
// The user's named folders as the desktop's user-dirs.dirs file names them.

#include <filesystem>
#include <optional>

namespace corvane::platform::user_dirs {

// XDG_DESKTOP_DIR of "$XDG_CONFIG_HOME/user-dirs.dirs" (~/.config without it), with "$HOME"
// expanded; nothing when the file does not name an absolute folder.
std::optional<std::filesystem::path> desktop_dir();

}  // namespace corvane::platform::user_dirs
