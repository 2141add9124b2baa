#include "auth/auth_refresh_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "common/net_errors.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "service_control/daemon.hpp"
#include "service_control/instance_guard.hpp"
#include "state/app_support_dir.hpp"

namespace corvane::auth {
namespace {

constexpr std::string_view kLockTarget = "corvane_connector_core::auth";
constexpr std::uintmax_t kLockFileReadLimit = 64;

Error lock_error(int error_number) { return fail(fmt::format("auth.refresh.lock: {}", net_errors::io_error_text(error_number))); }

// The lock file opened without creating it, for a look at whether anyone holds it.
fs::UniqueFd open_existing_lock_file(const std::filesystem::path& path) {
  return fs::UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
}

bool try_flock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

// Whole seconds since the file was last written; nothing when that cannot be told.
std::optional<std::int64_t> lock_file_age_secs(const std::filesystem::path& path, const time::Clock& clock) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  const auto written = time::SystemTime(std::chrono::seconds(status.st_mtim.tv_sec) +
                                        std::chrono::nanoseconds(status.st_mtim.tv_nsec));
  const auto now = clock.now_system();
  if (written > now) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(now - written).count();
}

Result<TakenRefreshLock> try_take_lock(const std::filesystem::path& path,
                                       std::chrono::steady_clock::time_point started, bool& would_block) {
  would_block = false;
  if (Status made = fs::create_private_dirs(path.parent_path()); !made) {
    return fail(fmt::format("auth.refresh.lock: {}", made.error().message));
  }
  fs::UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.valid()) return lock_error(errno);
  if (!try_flock(file.get())) {
    const int error_number = errno;
    would_block = error_number == EWOULDBLOCK;
    return lock_error(error_number);
  }
  const std::string content = fmt::format("{}\n", ::getpid());
  if (::ftruncate(file.get(), 0) != 0 || !fs::write_all(file.get(), content)) return lock_error(errno);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  return TakenRefreshLock{AuthRefreshFileLock(std::move(file)), static_cast<std::uint64_t>(waited.count())};
}

}  // namespace

std::filesystem::path refresh_lock_path() { return app_support_dir() / kRefreshLockFileName; }

std::optional<std::uint32_t> parse_refresh_lock_holder_pid(std::string_view content) {
  std::string_view line = content.substr(0, content.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return daemon::parse_pid_text(line);
}

std::optional<std::uint32_t> read_refresh_lock_holder_pid(const std::filesystem::path& path) {
  auto content = fs::read_file(path, kLockFileReadLimit);
  if (!content) return std::nullopt;
  return parse_refresh_lock_holder_pid(*content);
}

bool is_refresh_lock_holder_alive(std::uint32_t pid) {
  if (pid == 0) return false;
  if (pid == static_cast<std::uint32_t>(::getpid())) return true;
  if (!daemon::process_alive(pid)) return false;
  if (daemon::is_corvane_service_pid(pid) || daemon::is_copy_of_own_executable(pid)) return true;
  const auto uid = daemon::process_uid(pid);
  const auto executable = daemon::process_executable(pid);
  return uid && *uid == ::getuid() && executable && executable->filename() == instance_guard::kGuiExecutableName;
}

bool break_stale_auth_refresh_lock_if_needed(const time::Clock& clock) {
  const auto path = refresh_lock_path();
  fs::UniqueFd probe = open_existing_lock_file(path);
  if (!probe.valid()) return false;
  // A held lock has a live holder, whatever pid the file names: a new holder writes its
  // own only after it has the lock.
  if (!try_flock(probe.get())) return false;

  if (const auto pid = read_refresh_lock_holder_pid(path)) {
    if (is_refresh_lock_holder_alive(*pid)) return false;
    CORVANE_LOG_ERROR(kLockTarget,
                      "[auth.refresh.lock] STALE holder PID dead pid={} — forcible break (Tamsel / write_auth_json "
                      "10s class)",
                      *pid);
    diagnostic_log::log("warn", "auth", "auth_refresh_lock_stale_broken",
                        nlohmann::json{{"pid", *pid}, {"reason", "holder_pid_dead"}});
    return true;
  }
  const auto age = lock_file_age_secs(path, clock);
  if (!age || *age < kRefreshLockStaleAge.count()) return false;
  CORVANE_LOG_ERROR(kLockTarget,
                    "[auth.refresh.lock] STALE lock age {}s exceeded max — forcible break (Tamsel / write_auth_json "
                    "10s class)",
                    *age);
  diagnostic_log::log("warn", "auth", "auth_refresh_lock_stale_broken",
                      nlohmann::json{{"age_secs", *age}, {"reason", "max_age"}});
  return true;
}

Result<TakenRefreshLock> acquire_refresh_file_lock_blocking(const RefreshLockTiming& timing) {
  const auto started = std::chrono::steady_clock::now();
  const auto limit = started + timing.wait_limit;
  for (;;) {
    break_stale_auth_refresh_lock_if_needed();
    bool would_block = false;
    auto taken = try_take_lock(refresh_lock_path(), started, would_block);
    if (taken || !would_block || std::chrono::steady_clock::now() >= limit) return taken;
    std::this_thread::sleep_for(timing.poll_pause);
  }
}

}  // namespace corvane::auth
