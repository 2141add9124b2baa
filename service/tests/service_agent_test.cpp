// The service installed and run through the supervised launcher, as the application does where
// no systemd user instance exists: real processes throughout.

#include "service_control/service_agent.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/ipc_client.hpp"
#include "service_control/daemon.hpp"
#include "support/netns_sandbox.hpp"

namespace corvane::service_agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ServiceAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path("/tmp") / ("csa-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    ::setenv("CORVANE_SUPPORT_DIR", (root_ / "d").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    services_ = platform::service_manager::make_supervised_launcher(launcher_executable());
    // The launcher and the service it starts inherit this thread's network namespace.
    sandbox_ = std::make_unique<testing::NetnsSandbox>("svcagent", std::vector<std::string>{}, false);
    if (sandbox_->available()) inside_.emplace(*sandbox_);
  }
  void TearDown() override {
    uninstall_daemon(*services_, handoff_, client_);
    inside_.reset();
    ::unsetenv("CORVANE_SUPPORT_DIR");
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_STATE_HOME");
    fs::remove_all(root_);
  }
  std::optional<std::uint32_t> wait_for_new_service(std::optional<std::uint32_t> old_pid) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto pid = daemon::running_service_pid();
      auto reply = ipc::exchange_line(daemon::socket_path(), "ping", 500ms);
      if (pid && pid != old_pid && reply && reply.value() == R"({"pong":true})") return pid;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  fs::path root_;
  std::unique_ptr<platform::service_manager::ServiceManager> services_;
  daemon::ServiceHandoffDepth handoff_;
  ipc::ServiceClient client_;
  std::unique_ptr<testing::NetnsSandbox> sandbox_;
  std::optional<testing::NetnsSandbox::Entered> inside_;
};

TEST_F(ServiceAgent, install_runs_the_service_a_crash_restarts_it_and_stop_keeps_it_down) {
  ASSERT_TRUE(bundled_service_executable().has_value());
  const Status installed = install_daemon(*services_);
  ASSERT_TRUE(installed) << installed.error().message;
  struct stat info {};
  ASSERT_EQ(::stat(installed_service_executable().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  const auto first = wait_for_new_service(std::nullopt);
  ASSERT_TRUE(first);
  const auto status = nlohmann::json::parse(daemon_status_json(get_daemon_status(*services_)));
  EXPECT_EQ(status["installed"], true);
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["pid"], *first);
  EXPECT_TRUE(status["tunnel_url"].is_null());

  // A crash: the launcher starts a new one, which clears what the first left behind.
  ::kill(static_cast<pid_t>(*first), SIGKILL);
  const auto second = wait_for_new_service(first);
  ASSERT_TRUE(second) << "the launcher restarts a killed service";
  EXPECT_NE(*second, *first);

  // Installing again over the running service replaces its file without ETXTBSY.
  const Status again = install_daemon(*services_);
  ASSERT_TRUE(again) << again.error().message;

  ASSERT_TRUE(stop_daemon(*services_, handoff_, client_));
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(daemon::running_service_pid()) << "a stopped service is not respawned";
  EXPECT_FALSE(nlohmann::json::parse(daemon_status_json(get_daemon_status(*services_)))["running"]);
  ASSERT_TRUE(start_daemon(*services_));
  EXPECT_TRUE(wait_for_new_service(std::nullopt));
}

// A stop that meets the service still starting: its lock file names it, but it answers neither
// its socket nor SIGTERM yet (here SIGTERM is ignored until the service installs its own
// handler, as a signal that comes before the handler is lost). The stop waits for that start
// and stops the service, or says it could not; it never reports a stop while the service runs.
TEST_F(ServiceAgent, a_stop_racing_the_start_of_the_service_waits_for_it_or_says_it_is_still_running) {
  fs::create_directories(root_ / "d");
  const pid_t service = ::fork();
  ASSERT_GE(service, 0);
  if (service == 0) {
    ::signal(SIGTERM, SIG_IGN);
    ::execl(CORVANE_SERVICE_BINARY, CORVANE_SERVICE_BINARY, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (daemon::read_lockfile_pid() != static_cast<std::uint32_t>(service) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(daemon::read_lockfile_pid(), static_cast<std::uint32_t>(service)) << "the service never wrote its lock file";
  ASSERT_FALSE(ipc::exchange_line(daemon::socket_path(), "ping", 100ms)) << "the service had started already";

  // Reaped at once, as by the service manager, so that an exit shows as one.
  std::atomic<bool> gone{false};
  std::jthread reaper([&] {
    int status = 0;
    if (::waitpid(service, &status, 0) == service) gone = true;
  });
  const Status stopped = stop_daemon(*services_, handoff_, client_);
  const bool gone_at_answer = gone.load();
  if (!gone_at_answer) ::kill(service, SIGKILL);
  reaper.join();
  if (stopped) {
    EXPECT_TRUE(gone_at_answer) << "the stop reported success while the service ran on";
  } else {
    EXPECT_NE(stopped.error().message.find("is still running after the stop"), std::string::npos) << stopped.error().message;
  }
  EXPECT_TRUE(stopped) << "a service that finishes starting within the wait is stopped";
}

// A service that answers neither its socket nor SIGTERM: the uninstall's stop gives up on it,
// and the uninstall still ends it before taking its unit, executable and lock file away.
TEST_F(ServiceAgent, uninstall_ends_a_service_that_outlives_the_stop) {
  const fs::path stubborn = root_ / "bin" / "corvane-service";
  fs::create_directories(stubborn.parent_path());
  fs::create_directories(root_ / "d");
  fs::copy_file("/bin/sleep", stubborn);
  const pid_t service = ::fork();
  ASSERT_GE(service, 0);
  if (service == 0) {
    ::signal(SIGTERM, SIG_IGN);
    ::execl(stubborn.c_str(), stubborn.c_str(), "300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::jthread reaper([service] {
    int status = 0;
    (void)::waitpid(service, &status, 0);
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!daemon::is_corvane_service_pid(static_cast<std::uint32_t>(service)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  const bool started = daemon::is_corvane_service_pid(static_cast<std::uint32_t>(service));
  if (!started) ::kill(service, SIGKILL);
  ASSERT_TRUE(started) << "the stand-in service never started";
  std::ofstream(daemon::lockfile_path()) << service;

  uninstall_daemon(*services_, handoff_, client_);
  // Reaped by the thread above as soon as it dies, so a live pid here is a live process.
  const bool gone_at_return = !daemon::process_alive(static_cast<std::uint32_t>(service));
  if (!gone_at_return) ::kill(service, SIGKILL);
  reaper.join();
  EXPECT_TRUE(gone_at_return) << "the service ran on after the uninstall";
  EXPECT_FALSE(fs::exists(daemon::lockfile_path()));
}

TEST_F(ServiceAgent, start_without_an_installed_executable_says_so) {
  const Status started = start_daemon(*services_);
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().message.find("missing or corrupt"), std::string::npos);
  EXPECT_EQ(daemon_status_json(get_daemon_status(*services_)),
            R"({"installed":false,"running":false,"pid":null,"tunnel_url":null,"last_seen":null})");
}


// A service manager that cannot start anything, as where `systemctl --user` fails or is absent.
class ServiceAgentWithoutManager : public ServiceAgent {
 protected:
  void SetUp() override {
    ServiceAgent::SetUp();
    auto failing = std::make_unique<platform::service_manager::RecordingServiceManager>();
    failing->load_result = fail("systemctl --user daemon-reload exited with status 1");
    failing->kickstart_result = fail("systemctl --user start exited with status 1");
    manager_ = failing.get();
    services_ = std::move(failing);
  }
  platform::service_manager::RecordingServiceManager* manager_ = nullptr;
};

TEST_F(ServiceAgentWithoutManager, start_runs_the_installed_executable_itself_when_the_manager_cannot) {
  const auto bundled = bundled_service_executable();
  ASSERT_TRUE(bundled.has_value());
  ASSERT_TRUE(copy_executable_atomic(*bundled, installed_service_executable()));

  const Status started = start_daemon(*services_);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(manager_->calls, std::vector<std::string>{"kickstart " + std::string(kServiceLabel)});
  const auto pid = wait_for_new_service(std::nullopt);
  ASSERT_TRUE(pid) << "the service started directly answers on its socket";
  EXPECT_EQ(daemon::process_executable(*pid), installed_service_executable());
}

TEST_F(ServiceAgentWithoutManager, install_runs_the_service_itself_when_the_manager_cannot_load_it) {
  const Status installed = install_daemon(*services_);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_TRUE(wait_for_new_service(std::nullopt));
  EXPECT_TRUE(get_daemon_status(*services_).running);
}

TEST_F(ServiceAgentWithoutManager, a_direct_start_that_does_not_leave_a_running_service_is_a_failure) {
  // Both are large enough to pass for an installed executable.
  const std::string padding(kMinimumExecutableBytes, '#');
  const struct {
    std::string what;
    std::string bytes;
  } cases[] = {
      {"exits at once", "#!/bin/sh\nexit 3\n" + padding + "\n"},
      {"cannot be executed", std::string(kMinimumExecutableBytes, '\0')},
  };
  for (const auto& stand_in : cases) {
    SCOPED_TRACE(stand_in.what);
    fs::create_directories(installed_service_executable().parent_path());
    std::ofstream(installed_service_executable(), std::ios::binary | std::ios::trunc) << stand_in.bytes;
    fs::permissions(installed_service_executable(), fs::perms::owner_all);

    const Status started = start_daemon(*services_);
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().message.find("systemctl --user start exited with status 1 (direct start: "),
              std::string::npos)
        << started.error().message;
    EXPECT_FALSE(daemon::running_service_pid());
  }
}

}  // namespace
}  // namespace corvane::service_agent
