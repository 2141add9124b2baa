#pragma once
// Showing a file or folder in the user's file manager: the desktop's FileManager1 service on
// the session bus selects it; without that service, the folder is opened with `xdg-open`.

#include <filesystem>

#include "common/result.hpp"

namespace corvane::platform::file_manager {

// Fails only when neither way could be started; the reason is the system's text.
Status reveal(const std::filesystem::path& target);

}  // namespace corvane::platform::file_manager
