#include "local_library/sources/source_access_commands.hpp"

#include <dirent.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/thread_name.hpp"
#include "local_library/sources/source_reachability.hpp"
#include "local_library/sources/source_wake.hpp"
#include "local_library/sources/sources.hpp"
#include "logging/logging.hpp"

namespace corvane::local_library::source_access {
namespace {

constexpr std::string_view kTarget = "local_library::source_access";

struct ProbeSlot {
  std::mutex mutex;  // guards answer
  std::condition_variable ready;
  std::optional<bool> answer;
};

bool listable_within(const std::string& path, std::chrono::milliseconds limit) {
  auto slot = std::make_shared<ProbeSlot>();
  try {
    std::thread([slot, path] {
      thread_name::set_current("source-access-check");
      DIR* dir = ::opendir(path.c_str());
      const bool opened = dir != nullptr;
      if (dir) ::closedir(dir);
      std::lock_guard lock(slot->mutex);
      slot->answer = opened;
      slot->ready.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  std::unique_lock lock(slot->mutex);
  if (!slot->ready.wait_for(lock, limit, [&] { return slot->answer.has_value(); })) return false;
  return *slot->answer;
}

}  // namespace

nlohmann::json check_sources_accessible(const std::vector<std::string>& paths, std::chrono::milliseconds limit) {
  nlohmann::json answer = nlohmann::json::object();
  for (const auto& path : paths) answer[path] = listable_within(path, limit);
  return answer;
}

Result<bool> attempt_wake_library_source(local_core_adapter::LocalCoreHandle& core, const std::string& source_id) {
  auto list = sources::read_sources_json();
  if (!list) return std::move(list).error();
  const sources::LibrarySource* found = nullptr;
  for (const auto& source : *list) {
    if (source.id == source_id) {
      found = &source;
      break;
    }
  }
  if (!found) return Error("unknown source " + source_id);
  if (!found->smb_server || !found->smb_share) {
    return Error("source " + found->label + " has no SMB server metadata — cannot wake");
  }
  if (auto woke = source_health::source_wake::attempt_wake_remount_with_retry(core, *found->smb_server, *found->smb_share);
      !woke) {
    return std::move(woke).error();
  }
  (void)sources::refresh_source_mount_status();
  return true;
}

nlohmann::json check_source_health(const source_health::HealthMap& map) {
  nlohmann::json answer = nlohmann::json::object();
  std::shared_lock lock(map.mutex);
  for (const auto& [id, record] : map.records) {
    answer[id] = source_health::source_reachability::health_status_json(record);
  }
  return answer;
}

bool recheck_source_access(permissions::WarnedFolders& warned, const std::function<void()>& granted) {
  auto list = sources::read_sources_json();
  if (!list || list->empty()) return true;
  source_health::IoError error;
  if (source_health::check_directory_access(warned, list->front().path, &error)) {
    CORVANE_LOG_INFO(kTarget, "[FDA] re-check passed — access restored");
    if (granted) granted();
    return true;
  }
  if (error.code == EACCES || error.code == EPERM) {
    CORVANE_LOG_WARN(kTarget, "[FDA] re-check failed — still denied");
    return false;
  }
  if (error.code == ENOENT) {
    CORVANE_LOG_INFO(kTarget, "[FDA] re-check: source not found (likely unmounted), not an FDA issue");
    return true;
  }
  CORVANE_LOG_WARN(kTarget, "[FDA] re-check error: {}", error.text);
  return true;
}

}  // namespace corvane::local_library::source_access
