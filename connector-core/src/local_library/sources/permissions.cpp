#include "local_library/sources/permissions.hpp"

#include <mutex>

#include "logging/logging.hpp"

namespace corvane::permissions {
namespace {

constexpr std::string_view kPermissionsTarget = "corvane_connector_core::permissions";

}  // namespace

AccessError AccessError::from(const std::error_code& error) {
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    return {Kind::PermissionDenied, error};
  }
  if (error == std::errc::no_such_file_or_directory) return {Kind::NotFound, error};
  return {Kind::Other, error};
}

void permission_warn_once(WarnedFolders& warned, std::string_view folder, std::string_view text) {
  bool first = false;
  {
    std::lock_guard lock(warned.mutex);
    first = warned.folders.insert(folder);
  }
  if (first) {
    CORVANE_LOG_WARN(kPermissionsTarget, "{}", text);
  } else {
    CORVANE_LOG_DEBUG(kPermissionsTarget, "{}", text);
  }
}

}  // namespace corvane::permissions
