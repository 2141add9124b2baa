#include "ui_bundle/bundle_dir.hpp"

#include <system_error>

#include "ui_bundle/ui_pin.hpp"

namespace corvane::ui_bundle {
namespace {

bool is_regular_file_itself(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error));
}

}  // namespace

bool bundle_is_valid(const std::filesystem::path& directory) {
  std::error_code error;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(directory, error))) return false;
  if (!is_regular_file_itself(directory / "PIN.json")) return false;
  const auto pin = ui_bundle_update::read_pin_file(directory);
  return pin && is_regular_file_itself(directory / "index.html") &&
         is_regular_file_itself(directory / "assets" / pin->bundle_hash);
}

}  // namespace corvane::ui_bundle
