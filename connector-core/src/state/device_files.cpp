#include "state/device_files.hpp"

#include <cstdlib>
#include <mutex>
#include <utility>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "logging/logging.hpp"
#include "common/utf8.hpp"

namespace corvane::state {
namespace {

constexpr const char* kDirectoryName = ".corvane";
// These files hold a few entries per device; anything far larger is not ours.
constexpr std::size_t kMaxFileBytes = 4u * 1024 * 1024;

// One lock per file, so that two saves of one file (and a pin's load-append-save) never
// interleave. The files are the user's, one set for the whole process: every state and
// program part that names the folder saves to the same files, so the locks are the process's.
struct FileLocks {
  std::mutex pinned_ips;
  std::mutex custom_names;
  std::mutex sync_profiles;
  std::mutex device_settings;
};
FileLocks file_locks;

// The parsed file, or nothing when it is missing, unreadable or not JSON.
std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path) {
  Result<std::string> text = fs::read_file(path, kMaxFileBytes);
  if (!text) return std::nullopt;
  Result<nlohmann::json> parsed = json::parse_strict(*text, kMaxFileBytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

template <typename Json>
Result<std::string> pretty_text(const Json& value) {
  try {
    return value.dump(2);
  } catch (const nlohmann::json::exception& error) {
    return fail(error.what());
  }
}

template <typename Json>
Status write_json_file(const std::filesystem::path& directory, const char* file_name,
                       const Json& value) {
  if (Status created = fs::create_private_dirs(directory); !created) return created;
  Result<std::string> text = pretty_text(value);
  if (!text) return std::move(text).error();
  return fs::write_file_atomic(directory / file_name, *text, fs::FileMode::Private);
}

std::vector<std::string> load_pinned_ips_unlocked(const std::filesystem::path& directory) {
  const std::optional<nlohmann::json> parsed = read_json_file(directory / kPinnedIpsFileName);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<std::string> ips;
  for (const nlohmann::json& entry : *parsed) {
    if (!entry.is_string()) return {};
    ips.push_back(entry.get<std::string>());
  }
  return ips;
}

Status save_pinned_ips_unlocked(const std::filesystem::path& directory,
                                const std::vector<std::string>& ips) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const std::string& ip : ips) list.push_back(ip);
  return write_json_file(directory, kPinnedIpsFileName, list);
}

}  // namespace

std::filesystem::path data_directory_for_home(const std::optional<std::string>& home) {
  if (!home || !utf8::is_valid_utf8(*home)) return std::filesystem::path(".") / kDirectoryName;
  return std::filesystem::path(*home) / kDirectoryName;
}

std::filesystem::path data_directory() {
  const char* home = std::getenv("HOME");
  return data_directory_for_home(home ? std::optional<std::string>(home) : std::nullopt);
}

std::vector<std::string> load_pinned_ips(const std::filesystem::path& directory) {
  std::lock_guard lock(file_locks.pinned_ips);
  return load_pinned_ips_unlocked(directory);
}

Status save_pinned_ips(const std::filesystem::path& directory,
                       const std::vector<std::string>& ips) {
  std::lock_guard lock(file_locks.pinned_ips);
  return save_pinned_ips_unlocked(directory, ips);
}

CustomNames load_custom_names(const std::filesystem::path& directory) {
  const std::optional<nlohmann::json> parsed = read_json_file(directory / kCustomNamesFileName);
  if (!parsed || !parsed->is_object()) return {};
  CustomNames names;
  for (const auto& [id, name] : parsed->items()) {
    if (!name.is_string()) return {};
    names.emplace(id, name.get<std::string>());
  }
  return names;
}

Status save_custom_names(const std::filesystem::path& directory, const CustomNames& names) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& [id, name] : names) object[id] = name;
  std::lock_guard lock(file_locks.custom_names);
  return write_json_file(directory, kCustomNamesFileName, object);
}

DeviceSyncProfiles load_sync_profiles(const std::filesystem::path& directory) {
  const std::optional<nlohmann::json> parsed = read_json_file(directory / kSyncProfilesFileName);
  if (!parsed) return {};
  Result<DeviceSyncProfiles> profiles = sync_profiles_from_json(*parsed);
  if (!profiles) return {};
  return std::move(*profiles);
}

Status save_sync_profiles(const std::filesystem::path& directory,
                          const DeviceSyncProfiles& profiles) {
  std::lock_guard lock(file_locks.sync_profiles);
  if (Status created = fs::create_private_dirs(directory); !created) return created;
  Result<std::string> text = pretty_text(to_json(profiles));
  if (!text) return std::move(text).error();
  Status written =
      fs::write_file_atomic(directory / kSyncProfilesFileName, *text, fs::FileMode::Private);
  if (written) return written;
  // The atomic writer names the failed step: only "cannot replace" is the rename itself.
  const std::string& message = written.error().message;
  const bool rename_failed = message.rfind("cannot replace", 0) == 0;
  return fail((rename_failed ? "rename: " : "write tmp: ") + message);
}

DeviceSettingsMap load_device_settings(const std::filesystem::path& directory) {
  const std::optional<nlohmann::json> parsed = read_json_file(directory / kDeviceSettingsFileName);
  if (!parsed || !parsed->is_object()) return {};
  DeviceSettingsMap settings;
  for (const auto& [id, entry] : parsed->items()) {
    Result<DeviceSettings> one = device_settings_types::device_settings_from_json(entry);
    if (!one) return {};
    settings.emplace(id, std::move(*one));
  }
  return settings;
}

Status save_device_settings(const std::filesystem::path& directory,
                            const DeviceSettingsMap& settings) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& [id, entry] : settings) object[id] = device_settings_types::to_json(entry);
  std::lock_guard lock(file_locks.device_settings);
  return write_json_file(directory, kDeviceSettingsFileName, object);
}

void pin_ip(const std::filesystem::path& directory, const std::string& ip) {
  std::size_t total = 0;
  {
    std::lock_guard lock(file_locks.pinned_ips);
    std::vector<std::string> ips = load_pinned_ips_unlocked(directory);
    for (const std::string& pinned : ips) {
      if (pinned == ip) return;
    }
    ips.push_back(ip);
    total = ips.size();
    (void)save_pinned_ips_unlocked(directory, ips);
  }
  CORVANE_LOG_INFO("corvane_connector_core::state", "Pinned device IP: {} (total pinned: {})", ip,
                   total);
}

std::string iso_now() { return iso_at(time::system_clock().now_system()); }

std::string iso_at(time::SystemTime at) {
  const time::SystemTime epoch{};
  return time::rfc3339_utc_seconds(at < epoch ? epoch : at);
}

}  // namespace corvane::state
