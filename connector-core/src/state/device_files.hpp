#pragma once
// The per-device settings files in ".corvane" under the home folder: pinned addresses,
// user-given names, multi-room sync offsets and per-renderer settings.
//
// Loaders never fail: a missing or damaged file reads as the empty value, so start goes on.
// Savers replace the file atomically (a crash leaves the old or the new content, never a
// truncated file that would load as empty and then be saved empty) and saves of one file
// are serialised, so concurrent saves cannot interleave.
//
// Every function takes the folder: the program reads data_directory() once at start and
// hands it to the shared state, whose users reach it there (AppStateLock::device_dir()).

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/time.hpp"
#include "state/device_settings_types.hpp"

namespace corvane::state {

inline constexpr const char* kPinnedIpsFileName = "pinned_device_ips.json";
inline constexpr const char* kCustomNamesFileName = "device_names.json";
inline constexpr const char* kSyncProfilesFileName = "device_sync_profiles.json";
inline constexpr const char* kDeviceSettingsFileName = "device_settings.json";

// Renderer id to the name the user gave it.
using CustomNames = std::map<std::string, std::string>;

// ".corvane" under HOME; when HOME is unset or not valid UTF-8, ".corvane" under the working
// folder. The folder is not created here.
std::filesystem::path data_directory();

// The same rule for a given HOME value (nullopt: unset).
std::filesystem::path data_directory_for_home(const std::optional<std::string>& home);

std::vector<std::string> load_pinned_ips(const std::filesystem::path& directory);
Status save_pinned_ips(const std::filesystem::path& directory, const std::vector<std::string>& ips);

CustomNames load_custom_names(const std::filesystem::path& directory);
Status save_custom_names(const std::filesystem::path& directory, const CustomNames& names);

DeviceSyncProfiles load_sync_profiles(const std::filesystem::path& directory);
// Errors begin with "write tmp: " or "rename: ".
Status save_sync_profiles(const std::filesystem::path& directory,
                          const DeviceSyncProfiles& profiles);

DeviceSettingsMap load_device_settings(const std::filesystem::path& directory);
Status save_device_settings(const std::filesystem::path& directory,
                            const DeviceSettingsMap& settings);

// Appends the address to the pinned list unless it is already there (byte for byte).
// Load, append and save run under the file's lock, so two pins at once both survive.
// The save's result is ignored.
void pin_ip(const std::filesystem::path& directory, const std::string& ip);

// Now in UTC, whole seconds: 2024-05-01T09:03:07Z.
std::string iso_now();
// The same form for a given instant; instants before 1970 give 1970-01-01T00:00:00Z.
std::string iso_at(time::SystemTime at);

}  // namespace corvane::state
