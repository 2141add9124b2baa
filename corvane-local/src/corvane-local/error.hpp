#pragma once
// The engine's errors. Every engine operation fails with a corvane::Error whose message is the
// display text callers log, store as job failure reasons and show, and whose code names the
// kind. SQLite failures pass through unchanged (their codes start with "sqlite_").

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane::local::error_code {
inline constexpr std::string_view kAppDataDirUnavailable = "app_data_dir_unavailable";
inline constexpr std::string_view kIo = "io";
inline constexpr std::string_view kMigration = "migration";
inline constexpr std::string_view kFolderNotFound = "folder_not_found";
inline constexpr std::string_view kInvalidPath = "invalid_path";
inline constexpr std::string_view kInvalidJobType = "invalid_job_type";
inline constexpr std::string_view kForcedJobFailure = "forced_job_failure";
inline constexpr std::string_view kTagRead = "tag_read";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kInvalidPlaybackPosition = "invalid_playback_position";
inline constexpr std::string_view kWriteMutexBusy = "write_mutex_busy";
}  // namespace corvane::local::error_code

namespace corvane::local::errors {

inline Error app_data_dir_unavailable() {
  return Error("could not determine OS app-data directory",
               std::string(error_code::kAppDataDirUnavailable));
}
inline Error io(const std::filesystem::path& path, std::string_view os_error) {
  return Error("I/O error at " + path.string() + ": " + std::string(os_error),
               std::string(error_code::kIo));
}
inline Error migration(std::string_view text) {
  return Error("database migration failed: " + std::string(text),
               std::string(error_code::kMigration));
}
inline Error folder_not_found(std::int64_t id) {
  return Error("folder not found: " + std::to_string(id), std::string(error_code::kFolderNotFound));
}
inline Error invalid_path(const std::filesystem::path& path) {
  return Error("invalid path: " + path.string(), std::string(error_code::kInvalidPath));
}
inline Error invalid_job_type(std::string_view text) {
  return Error("invalid job type: " + std::string(text), std::string(error_code::kInvalidJobType));
}
inline Error not_found(std::string_view entity, std::int64_t id) {
  return Error(std::string(entity) + " not found: " + std::to_string(id),
               std::string(error_code::kNotFound));
}
inline Error forced_job_failure() {
  return Error("forced job failure", std::string(error_code::kForcedJobFailure));
}
inline Error tag_read(std::string_view path, std::string_view message) {
  return Error("failed to read tags from " + std::string(path) + ": " + std::string(message),
               std::string(error_code::kTagRead));
}
inline Error invalid_playback_position(std::int64_t position) {
  return Error("invalid playback position: " + std::to_string(position),
               std::string(error_code::kInvalidPlaybackPosition));
}
inline Error write_mutex_busy() {
  return Error("SQLite write mutex busy", std::string(error_code::kWriteMutexBusy));
}

}  // namespace corvane::local::errors
