#include "calibration_track.hpp"

#include <system_error>

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "state/app_state_lock.hpp"

namespace corvane::app::calibration_track {
namespace {
constexpr std::string_view kTarget = "corvane_connector::calibration_track";
}

std::optional<std::filesystem::path> find_beside(const std::filesystem::path& executable) {
  const auto candidate = executable.parent_path() / "calibration.flac";
  std::error_code error;
  if (!std::filesystem::is_regular_file(candidate, error)) return std::nullopt;
  auto resolved = std::filesystem::canonical(candidate, error);
  if (error) return std::nullopt;
  return resolved;
}

void apply_calibration_path(app_state_lock::AppStateLock& state) {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  const auto path = error ? std::nullopt : find_beside(executable);
  if (!path) {
    CORVANE_LOG_WARN(kTarget, "[Setup] calibration.flac not found at {:?}",
                     (executable.parent_path() / "calibration.flac").string());
    return;
  }
  CORVANE_LOG_INFO(kTarget, "[Setup] calibration audio: {}", path->string());
  if (auto locked = state.lock()) locked.value()->calibration_path = path;
}

}  // namespace corvane::app::calibration_track
