#pragma once
// The multi-room calibration track, made at build time beside the executable.

#include <filesystem>
#include <memory>
#include <optional>

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::app::calibration_track {

// "calibration.flac" in the folder of `executable`, links resolved, when it is a regular file.
std::optional<std::filesystem::path> find_beside(const std::filesystem::path& executable);

// Stores the track's path in the state (left unset when it is missing) and logs which.
void apply_calibration_path(app_state_lock::AppStateLock& state);

}  // namespace corvane::app::calibration_track
