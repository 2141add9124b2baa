// The settings screen's service check over real files and a real socket: installed or not by
// the unit file and the executable's size, running by the lock file, and the service's tunnel
// as its "status" answer says, within the query's time limit.

#include "service_control/daemon_verify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/ipc_client.hpp"
#include "platform/service_manager.hpp"
#include "service_control/daemon.hpp"
#include "service_control/service_agent.hpp"
#include "support/service_socket_peer.hpp"

namespace corvane::service_agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using service_test::SocketPeer;

class DaemonVerify : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path("/tmp") / ("cdv-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    ::setenv("CORVANE_SUPPORT_DIR", (root_ / "d").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("CORVANE_SUPPORT_DIR");
    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(root_);
  }
  void install(std::size_t executable_bytes) {
    const fs::path unit = manager_.agent_file_path(kServiceLabel);
    fs::create_directories(unit.parent_path());
    std::ofstream(unit) << "[Unit]\n";
    fs::create_directories(installed_service_executable().parent_path());
    std::ofstream(installed_service_executable()) << std::string(executable_bytes, 'x');
  }
  // The lock file names a live process: this one.
  void mark_running() {
    fs::create_directories(daemon::lockfile_path().parent_path());
    std::ofstream(daemon::lockfile_path()) << ::getpid();
  }

  fs::path root_;
  platform::service_manager::RecordingServiceManager manager_;
  ipc::ServiceClient client_;
};

struct Expected {
  bool daemon_running, in_app_tunnel, plist_exists, tunnel_url_registered;
  bool error;
};

void expect_report(const DaemonInstallationReport& report, const Expected& expected, const char* what) {
  EXPECT_EQ(report.daemon_running, expected.daemon_running) << what;
  EXPECT_EQ(report.in_app_tunnel, expected.in_app_tunnel) << what;
  EXPECT_EQ(report.plist_exists, expected.plist_exists) << what;
  EXPECT_EQ(report.tunnel_url_registered, expected.tunnel_url_registered) << what;
  EXPECT_EQ(report.error.has_value(), expected.error) << what;
}

TEST_F(DaemonVerify, a_stopped_service_is_reported_unless_the_application_serves_remote_access) {
  const auto no_tunnel = [] { return false; };
  const auto own_tunnel = [] { return true; };

  expect_report(verify_daemon_installation(manager_, client_, no_tunnel), {false, false, false, false, false}, "nothing installed");
  install(99'999);
  expect_report(verify_daemon_installation(manager_, client_, no_tunnel), {false, false, false, false, false}, "executable too small");

  install(100'000);
  const auto stopped = verify_daemon_installation(manager_, client_, no_tunnel);
  expect_report(stopped, {false, false, true, false, true}, "installed, stopped");
  EXPECT_EQ(installation_report_json(stopped),
            R"({"daemon_running":false,"error":"Background service is installed but not running","in_app_tunnel":false,)"
            R"("plist_exists":true,"tunnel_url_registered":false,"update_available":false,"update_version":null})");
  expect_report(verify_daemon_installation(manager_, client_, own_tunnel), {false, true, true, true, false}, "installed, own tunnel");
}

TEST_F(DaemonVerify, a_running_service_is_asked_for_its_tunnel_within_the_limit) {
  install(100'000);
  mark_running();
  const auto no_tunnel = [] { return false; };
  const auto own_tunnel = [] { return true; };

  // No socket at all: running, no tunnel.
  expect_report(verify_daemon_installation(manager_, client_, no_tunnel, 300ms), {true, false, true, false, false}, "no socket");
  {
    SocketPeer silent("");
    const auto started = std::chrono::steady_clock::now();
    const auto report = verify_daemon_installation(manager_, client_, own_tunnel, 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    // The service runs, so the application's tunnel is not "in app"; it still registers a URL.
    expect_report(report, {true, false, true, true, false}, "silent socket, own tunnel");
  }
  fs::remove(daemon::socket_path());
  {
    SocketPeer answering(R"({"running":true,"tunnel_active":true})");
    expect_report(verify_daemon_installation(manager_, client_, no_tunnel, 2s), {true, false, true, true, false}, "service tunnel");
  }
  fs::remove(daemon::socket_path());
  {
    SocketPeer answering(R"({"running":true,"tunnel_active":"yes"})");
    expect_report(verify_daemon_installation(manager_, client_, no_tunnel, 2s), {true, false, true, false, false}, "non-boolean flag");
  }
}

}  // namespace
}  // namespace corvane::service_agent
