#include "service_control/service_agent.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/child_process.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "ipc/ipc_client.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/log_files.hpp"
#include "logging/logging.hpp"
#include "service_control/daemon.hpp"
#include "service_control/service_handoff_scope.hpp"
#include "service_control/service_instance_lock.hpp"
#include "state/app_support_dir.hpp"

namespace corvane::service_agent {
namespace {

namespace sm = platform::service_manager;
constexpr std::string_view kServiceAgentTarget = "corvane_connector_core::daemon";

std::filesystem::path own_executable_dir() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
}

void beacon_already_live(std::string_view site) {
  diagnostic_log::log("info", "system", "service_spawn_skipped_already_live",
                      {{"event", "service_spawn_skipped_already_live"}, {"site", std::string(site)}});
}

}  // namespace

bool service_already_present() {
  if (const auto pid = daemon::read_lockfile_pid(); pid && daemon::process_alive(*pid) && *pid != 0) return true;
  return service_instance_lock::instance_lock_held_by_other().has_value();
}

std::filesystem::path installed_service_executable() {
  // The copy the user service manager runs, private to this user (the folder is 0700).
  return auth::app_support_dir() / "service" / "corvane-service";
}
std::filesystem::path installed_flag_path() { return auth::app_support_dir() / "daemon_installed"; }
std::filesystem::path service_log_path() { return logging::log_dir() / "corvane-service.log"; }

std::optional<std::filesystem::path> bundled_service_executable() {
  const auto dir = own_executable_dir();
  for (const auto& candidate : {dir / "corvane-service", dir.parent_path() / "service" / "corvane-service",
                                dir.parent_path() / "lib" / "corvane" / "corvane-service"}) {
    if (executable_present(candidate)) return candidate;
  }
  return std::nullopt;
}

std::filesystem::path launcher_executable() {
  const auto dir = own_executable_dir();
  for (const auto& candidate : {dir / "corvane-service-launcher", dir.parent_path() / "platform" / "corvane-service-launcher",
                                dir.parent_path() / "lib" / "corvane" / "corvane-service-launcher"}) {
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error)) return candidate;
  }
  return dir / "corvane-service-launcher";
}

bool executable_present(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error) &&
         std::filesystem::file_size(path, error) >= kMinimumExecutableBytes && !error;
}

namespace {

// The digest of a file's bytes as they are on disk now.
std::optional<hash::Sha256Digest> digest_of_file(const std::filesystem::path& path) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  hash::Sha256Hasher hasher;
  char buffer[1 << 16];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    hasher.update(std::string_view(buffer, static_cast<std::size_t>(got)));
  }
  return hasher.finish();
}

}  // namespace

Status copy_executable_atomic(const std::filesystem::path& from, const std::filesystem::path& to) {
  const auto failure = [&](std::string_view reason) {
    return fail(fmt::format("copy service binary {} \u2192 {}: {}", from.string(), to.string(), reason));
  };
  if (Status made = fs::create_private_dirs(to.parent_path()); !made) return made;
  fs::UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source.valid()) return failure(std::strerror(errno));
  const auto temporary = to.parent_path() / fmt::format(".{}.tmp.{}.{}", to.filename().string(), ::getpid(),
                                                        std::random_device{}());
  fs::UniqueFd target(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700));
  if (!target.valid()) return failure(std::strerror(errno));
  hash::Sha256Hasher copied;
  bool ok = ::fchmod(target.get(), 0700) == 0;
  char buffer[1 << 16];
  while (ok) {
    const ssize_t got = ::read(source.get(), buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    const std::string_view chunk(buffer, static_cast<std::size_t>(got));
    copied.update(chunk);
    ok = fs::write_all(target.get(), chunk);
  }
  const int copy_error = errno;
  ok = ok && ::fsync(target.get()) == 0;
  target = fs::UniqueFd();
  if (!ok) {
    ::unlink(temporary.c_str());
    return failure(std::strerror(copy_error));
  }
  // A running service may be replaced by this file: it takes the place only when the bytes on
  // disk are the bytes read, and the source still holds them (a source rewritten meanwhile
  // would otherwise install half of two builds).
  const auto written = digest_of_file(temporary);
  const auto source_now = digest_of_file(from);
  if (!written || !source_now || *written != copied.finish() || *source_now != *written) {
    ::unlink(temporary.c_str());
    return failure("the copy does not match the source (SHA-256)");
  }
  if (::rename(temporary.c_str(), to.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return failure(std::strerror(error));
  }
  return {};
}

sm::AgentDefinition service_agent_definition() {
  sm::AgentDefinition agent;
  agent.label = std::string(kServiceLabel);
  agent.program = installed_service_executable();
  agent.working_dir = auth::app_support_dir();
  agent.log_path = service_log_path();
  if (const char* support = std::getenv("CORVANE_SUPPORT_DIR"); support && *support) {
    agent.environment.emplace_back("CORVANE_SUPPORT_DIR", support);
  }
  return agent;
}

std::shared_ptr<sm::ServiceManager> make_service_manager() {
  return std::shared_ptr<sm::ServiceManager>(sm::make_default_manager(launcher_executable()));
}

namespace {

// Without a working service manager the service still runs for this session: the unit's
// program, arguments and environment, detached from us; nobody restarts it after a crash.
Status start_service_directly() {
  const sm::AgentDefinition agent = service_agent_definition();
  std::vector<std::string> argv{agent.program.string()};
  argv.insert(argv.end(), agent.arguments.begin(), agent.arguments.end());
  if (Status spawned = child_process::spawn_detached(argv, agent.environment); !spawned) {
    CORVANE_LOG_ERROR(kServiceAgentTarget, "[Daemon] direct start of {} failed: {}", agent.program.string(),
                      spawned.error().message);
    return spawned;
  }
  if (!daemon::wait_for_service_lockfile_alive(daemon::service_start_wait())) {
    CORVANE_LOG_ERROR(kServiceAgentTarget, "[Daemon] directly started {} is not running", agent.program.string());
    return fail("corvane-service did not start \u2014 see " + service_log_path().string());
  }
  CORVANE_LOG_INFO(kServiceAgentTarget, "[Daemon] started directly pid={}", daemon::running_service_pid().value_or(0));
  return {};
}

// The manager could not start the service (`failed`): a direct start, whose outcome is the answer.
Status start_directly_after(sm::ServiceManager& services, std::string_view step, const Status& failed) {
  CORVANE_LOG_WARN(kServiceAgentTarget, "[Daemon] {} {} failed: {} \u2014 starting the service directly",
                   services.kind(), step, failed.error().message);
  if (Status direct = start_service_directly(); !direct) {
    return fail(fmt::format("{} (direct start: {})", failed.error().message, direct.error().message));
  }
  return {};
}

// How long a stop waits for a service that wrote its lock file to answer its socket.
constexpr std::chrono::seconds kStartingServiceWait{10};

// Asks the service of `pid` to shut down. One that does not answer yet may be still starting:
// it has written its lock file but listens neither for the socket nor for SIGTERM, and a signal
// now would be lost on it. Its start is waited for while it lives, up to the bound.
Result<nlohmann::json> prepare_shutdown_once_started(const ipc::ServiceClient& client, std::uint32_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kStartingServiceWait;
  auto reply = client.query("prepare_shutdown");
  while (!reply && daemon::process_alive(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reply = client.query("prepare_shutdown");
  }
  return reply;
}

}  // namespace

Status install_daemon(sm::ServiceManager& services) {
  const auto unit = services.agent_file_path(kServiceLabel);
  std::error_code error;
  if (std::filesystem::exists(unit, error)) {
    CORVANE_LOG_INFO(kServiceAgentTarget, "[Daemon] unloading existing service unit before reinstall");
    services.unload(unit);
  }
  const auto source = bundled_service_executable();
  if (!source) return fail("corvane-service binary not found \u2014 rebuild Corvane with the background service bundled");
  CORVANE_LOG_INFO(kServiceAgentTarget, "[Daemon] using service binary at {}", source->string());
  const auto destination = installed_service_executable();
  if (Status copied = copy_executable_atomic(*source, destination); !copied) return copied;
  if (!executable_present(destination)) {
    return fail(fmt::format("service binary copy failed \u2014 {} is too small", destination.string()));
  }
  CORVANE_LOG_INFO(kServiceAgentTarget, "[Daemon] service binary installed to {}", destination.string());

  const sm::AgentDefinition agent = service_agent_definition();
  (void)fs::create_private_dirs(agent.log_path.parent_path());
  if (Status made = fs::create_private_dirs(unit.parent_path()); !made) return made;
  if (Status written = fs::write_file_atomic(unit, services.agent_file_text(agent), fs::FileMode::Private); !written) {
    return fail(fmt::format("write unit {}: {}", unit.string(), written.error().message));
  }
  CORVANE_LOG_INFO(kServiceAgentTarget, "[Daemon] unit written to {}", unit.string());
  if (Status loaded = services.load(unit); !loaded) {
    if (Status direct = start_directly_after(services, "load", loaded); !direct) {
      CORVANE_LOG_ERROR(kServiceAgentTarget, "[Daemon] install failed: {}", direct.error().message);
      return direct;
    }
    (void)fs::write_file_atomic(installed_flag_path(), "installed", fs::FileMode::Private);
    CORVANE_LOG_INFO(kServiceAgentTarget, "[Daemon] installed and started directly, not through {}", services.kind());
    return {};
  }
  const bool running = daemon::wait_for_service_lockfile_alive(daemon::service_start_wait());
  (void)fs::write_file_atomic(installed_flag_path(), "installed", fs::FileMode::Private);
  if (running) {
    CORVANE_LOG_INFO(kServiceAgentTarget, "[Daemon] installed, loaded, and verified running");
  } else {
    CORVANE_LOG_WARN(kServiceAgentTarget, "[Daemon] installed and loaded but not yet confirmed running");
  }
  return {};
}

Status start_daemon(sm::ServiceManager& services) {
  if (!executable_present(installed_service_executable())) {
    return fail("Background service binary is missing or corrupt \u2014 toggle remote access off and on to reinstall");
  }
  if (const auto pid = daemon::read_lockfile_pid(); pid && !daemon::is_corvane_service_pid(*pid)) {
    CORVANE_LOG_WARN(kServiceAgentTarget, "[Daemon] clearing lockfile pid={} alive={} corvane_service=false \u2014 will spawn", *pid,
                     daemon::process_alive(*pid));
    daemon::remove_lockfile();
  }
  if (service_already_present()) {
    CORVANE_LOG_INFO(kServiceAgentTarget, "[Daemon] start_daemon: already running \u2014 skip kickstart/spawn");
    beacon_already_live("start_daemon");
    return {};
  }
  if (Status started = services.kickstart(kServiceLabel); !started) return start_directly_after(services, "kickstart", started);
  if (!daemon::wait_for_service_lockfile_alive(daemon::service_start_wait())) {
    return fail("corvane-service did not start \u2014 see " + service_log_path().string());
  }
  CORVANE_LOG_INFO(kServiceAgentTarget, "[Daemon] started via {}", services.kind());
  return {};
}

Status stop_daemon(sm::ServiceManager& services, daemon::ServiceHandoffDepth& handoff,
                   const ipc::ServiceClient& client) {
  // The service owns token refresh until it is gone: the app never refreshes while the service
  // may still be refreshing on its way out.
  const daemon::ServiceHandoffScope keep_refresh_with_service(handoff);
  const auto pid = daemon::read_lockfile_pid();
  // The service first releases what it holds and exits on its own; an exit with status 0 is
  // never restarted by the manager.
  if (pid && daemon::is_corvane_service_pid(*pid)) {
    auto reply = prepare_shutdown_once_started(client, *pid);
    if (reply && daemon::wait_for_pid_exit(*pid, std::chrono::seconds(10))) {
      (void)services.stop(kServiceLabel);
      daemon::remove_lockfile();
      CORVANE_LOG_INFO(kServiceAgentTarget, "[Daemon] stopped after prepare_shutdown pid={}", *pid);
      return {};
    }
  }
  if (Status stopped = services.stop(kServiceLabel); !stopped) {
    CORVANE_LOG_WARN(kServiceAgentTarget, "[Daemon] service manager stop failed: {}", stopped.error().message);
    if (pid && daemon::is_corvane_service_pid(*pid)) ::kill(static_cast<pid_t>(*pid), SIGTERM);
  }
  const bool old_pid_gone = pid && daemon::wait_for_pid_exit(*pid, std::chrono::seconds(5));
  if (pid) {
    CORVANE_LOG_INFO(kServiceAgentTarget, "[AuthHandoff] phase=wait_old_pid_exit result={}", old_pid_gone ? "ok" : "timeout");
  }
  if (pid && !old_pid_gone) {
    CORVANE_LOG_WARN(kServiceAgentTarget, "[Daemon] pid={} still alive \u2014 refusing lockfile removal", *pid);
    // Never a stop reported for a service that runs on.
    return fail(fmt::format("service pid={} is still running after the stop", *pid));
  }
  if (pid) {
    daemon::remove_lockfile_if_pid_dead(*pid);
  } else {
    daemon::remove_lockfile_if_stale();
  }
  CORVANE_LOG_INFO(kServiceAgentTarget, "[Daemon] stopped");
  return {};
}

void uninstall_daemon(sm::ServiceManager& services, daemon::ServiceHandoffDepth& handoff,
                      const ipc::ServiceClient& client) {
  (void)stop_daemon(services, handoff, client);
  // A service that outlived the stop would run on after its unit, executable and lock file
  // are gone, holding the socket and the library engine with nothing left to stop it.
  if (const auto pid = daemon::read_lockfile_pid(); pid && daemon::is_corvane_service_pid(*pid)) {
    CORVANE_LOG_INFO(kServiceAgentTarget, "[Daemon] teardown escape hatch: force-stopping corvane-service pid={}", *pid);
    if (!daemon::kill_service_pid(*pid, std::chrono::seconds(5))) {
      CORVANE_LOG_WARN(kServiceAgentTarget, "[Daemon] pid={} still alive \u2014 refusing lockfile removal", *pid);
    }
  }
  const auto unit = services.agent_file_path(kServiceLabel);
  std::error_code error;
  if (std::filesystem::exists(unit, error)) {
    services.unload(unit);
    std::filesystem::remove(unit, error);
  }
  std::filesystem::remove(installed_service_executable(), error);
  std::filesystem::remove(installed_flag_path(), error);
  daemon::remove_lockfile();
  std::filesystem::remove(daemon::socket_path(), error);
  CORVANE_LOG_INFO(kServiceAgentTarget, "[Daemon] uninstalled");
}

namespace {

// Only a folder that is plainly our data folder is ever removed whole: never "/", HOME or one
// of its parents, never a symlink or another user's folder, and never a folder (named by
// CORVANE_SUPPORT_DIR, say) that holds nothing of ours.
Status check_removable_data_dir(const std::filesystem::path& dir) {
  const auto refuse = [&](std::string_view why) {
    return fail(fmt::format("remove app data: refusing to remove {} \u2014 {}", dir.string(), why));
  };
  std::error_code error;
  const auto absolute = std::filesystem::absolute(dir, error).lexically_normal();
  if (error || absolute == absolute.root_path()) return refuse("not a data folder");
  if (const char* home = std::getenv("HOME"); home && *home) {
    const auto home_path = std::filesystem::path(home).lexically_normal();
    const auto relative = home_path.lexically_relative(absolute);
    if (!relative.empty() && *relative.begin() != "..") return refuse("it holds the home folder");
  }
  struct stat info {};
  if (::lstat(absolute.c_str(), &info) != 0) return refuse(std::strerror(errno));
  if (S_ISLNK(info.st_mode)) return refuse("it is a symbolic link");
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) return refuse("not a folder of this user");
  if (const auto default_dir = auth::user_data_dir(); default_dir && default_dir->lexically_normal() == absolute) return {};
  for (const std::string_view ours : {"service.instance.lock", "service.lock", "corvane.sock", "daemon_installed",
                                      "instance_handoff.json", "service", "auth.json", "update_integrity_state.json"}) {
    if (std::filesystem::exists(std::filesystem::symlink_status(absolute / ours, error))) return {};
  }
  return refuse("it holds no file of Corvane");
}

}  // namespace

Status full_uninstall(sm::ServiceManager& services, daemon::ServiceHandoffDepth& handoff,
                      const ipc::ServiceClient& client) {
  const auto dir = auth::app_support_dir();
  std::error_code error;
  const bool present = std::filesystem::exists(std::filesystem::symlink_status(dir, error));
  // Judged before the uninstall removes the files that show the folder is ours.
  const Status removable = present ? check_removable_data_dir(dir) : Status{};
  uninstall_daemon(services, handoff, client);
  if (present) {
    if (!removable) {
      CORVANE_LOG_ERROR(kServiceAgentTarget, "[Daemon] {}", removable.error().message);
      return removable;
    }
    std::filesystem::remove_all(dir, error);
    if (error) return fail(fmt::format("remove app data: {}", error.message()));
  }
  CORVANE_LOG_INFO(kServiceAgentTarget, "[Daemon] full uninstall complete \u2014 removed {}", dir.string());
  return {};
}

DaemonStatus get_daemon_status(sm::ServiceManager& services) {
  DaemonStatus status;
  std::error_code error;
  status.installed = std::filesystem::exists(services.agent_file_path(kServiceLabel), error) &&
                     executable_present(installed_service_executable());
  if (const auto pid = daemon::read_lockfile_pid(); pid && *pid != 0 && daemon::process_alive(*pid)) {
    status.running = true;
    status.pid = pid;
  }
  return status;
}

std::string daemon_status_json(const DaemonStatus& status) {
  nlohmann::ordered_json value;
  value["installed"] = status.installed;
  value["running"] = status.running;
  value["pid"] = status.pid ? nlohmann::ordered_json(*status.pid) : nlohmann::ordered_json(nullptr);
  value["tunnel_url"] = nullptr;
  value["last_seen"] = nullptr;
  return value.dump();
}

std::string sign_in_service_state_json(const DaemonStatus& status) {
  nlohmann::ordered_json value;
  value["daemon_installed"] = status.installed;
  value["daemon_running"] = status.running;
  value["seed_ipc_available"] = true;
  value["service_unreachable"] = status.installed && !status.running;
  return value.dump();
}

Status repair_background_service(sm::ServiceManager& services) {
  const DaemonStatus status = get_daemon_status(services);
  if (!status.installed) return install_daemon(services);
  if (Status loaded = services.load(services.agent_file_path(kServiceLabel)); !loaded) {
    CORVANE_LOG_WARN("corvane_connector_core::sign_in_service", "[SignInService] bootstrap heal failed: {} \u2014 trying kickstart",
                     loaded.error().message);
    return start_daemon(services);
  }
  if (const auto pid = daemon::read_lockfile_pid(); pid && daemon::process_alive(*pid)) return {};
  return start_daemon(services);
}

}  // namespace corvane::service_agent
