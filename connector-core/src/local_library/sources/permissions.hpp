#pragma once
// Why a library folder cannot be read, and its warning: loud once per folder, quiet after, so a
// folder that stays unreadable does not flood the log.

#include <cstddef>
#include <mutex>
#include <string_view>
#include <system_error>

#include "common/recent_set.hpp"

namespace corvane::permissions {

struct AccessError {
  enum class Kind { PermissionDenied, NotFound, Other };
  Kind kind = Kind::Other;
  std::error_code error;  // the probe's error, whatever the kind

  // EACCES and EPERM are a permission problem; ENOENT (typically an unmounted volume) is a
  // missing folder; anything else is Other.
  static AccessError from(const std::error_code& error);
};

// Folders remembered as warned about; the least recently warned is forgotten first.
inline constexpr std::size_t kWarnedFoldersCapacity = 1024;

// The folders warned about; the library's handle keeps one for the program, and a directory
// check left running after its limit holds it.
struct WarnedFolders {
  std::mutex mutex;  // guards folders
  RecentSet folders{kWarnedFoldersCapacity};
};

// Logs `text` at warning level the first time for `folder` in `warned`, at debug level
// afterwards.
void permission_warn_once(WarnedFolders& warned, std::string_view folder, std::string_view text);

}  // namespace corvane::permissions
