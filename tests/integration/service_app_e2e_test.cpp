// The real corvane-connector manages the real background service (through the supervised
// launcher, as where no systemd user instance runs): the page installs it, sees it in the
// status, and stops it again; the service answers on its socket and its proxy says who it is.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/ipc_client.hpp"
#include "service_control/daemon.hpp"
#include "service_control/instance_liveness.hpp"
#include "support/connector_harness.hpp"
#include "support/netns_sandbox.hpp"

namespace {

using corvane::test_support::ChildProcess;
using corvane::test_support::ConnectorFolders;
using corvane::test_support::PageServer;
using corvane::test_support::read_whole_file;
using corvane::test_support::TempDir;
using corvane::test_support::VirtualDisplay;
using corvane::test_support::wait_until;
using namespace std::chrono_literals;

// Installs the service, reports, gives the test a few seconds to look at it, then stops it
// and reports again (reports go to the page server as navigations of hidden frames).
std::string service_control_page(const std::string& origin) {
  return R"(<!doctype html><html><head><title>Corvane</title></head><body><script>
(async function () {
  async function call(name, args) {
    try { return { ok: true, value: await window.__CORVANE_IPC__.invoke(name, args) }; }
    catch (error) { return { ok: false, value: error }; }
  }
  function report(path, value) {
    const frame = document.createElement('iframe');
    frame.src = ')" + origin + R"(' + path + '?report=' + encodeURIComponent(JSON.stringify(value));
    document.body.appendChild(frame);
  }
  const first = {};
  first.install = await call('install_daemon', {});
  first.status = await call('get_daemon_status', {});
  first.state = await call('get_sign_in_service_state', {});
  report('/installed', first);
  await new Promise(function (resolve) { setTimeout(resolve, 8000); });
  const second = {};
  second.stop = await call('stop_daemon', {});
  await new Promise(function (resolve) { setTimeout(resolve, 1500); });
  second.status = await call('get_daemon_status', {});
  report('/stopped', second);
})();
</script></body></html>)";
}

class ServiceAppEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sandbox_.available()) GTEST_SKIP() << "network namespaces need root (ip netns add failed)";
    inside_.emplace(sandbox_);
    ASSERT_TRUE(inside_->inside());
    ASSERT_FALSE(root_.path().empty());
    display_.emplace(root_.path());
    ASSERT_TRUE(display_->ok()) << "Xvfb did not start";
  }
  void TearDown() override {
    // Whatever the test left running goes with the test's data folder.
    if (!support_.empty()) {
      ::setenv("CORVANE_SUPPORT_DIR", support_.c_str(), 1);
      if (const auto pid = corvane::daemon::running_service_pid()) corvane::daemon::terminate_pid(*pid, "test service");
      ::unsetenv("CORVANE_SUPPORT_DIR");
    }
  }

  corvane::testing::NetnsSandbox sandbox_{"svce2e", {}};
  std::optional<corvane::testing::NetnsSandbox::Entered> inside_;
  TempDir root_;
  std::optional<VirtualDisplay> display_;
  std::filesystem::path support_;
};

TEST_F(ServiceAppEndToEnd, the_page_installs_sees_and_stops_the_service) {
  PageServer pages;
  pages.add_page("/installed", "ok");
  pages.add_page("/stopped", "ok");
  // A short data folder: the service's socket path must fit 108 bytes.
  ConnectorFolders folders(root_.path() / "a");
  support_ = folders.support;
  std::ofstream(folders.bundle / "index.html") << service_control_page(pages.origin());
  ChildProcess connector = ChildProcess::start({CORVANE_CONNECTOR_BINARY}, folders.environment(display_->name()),
                                               root_.path() / "app.out", root_.path() / "app.err");

  ASSERT_TRUE(wait_until([&] { return pages.query_value("/installed", "report").has_value() || !connector.running(); },
                         90s));
  ASSERT_TRUE(pages.query_value("/installed", "report")) << read_whole_file(root_.path() / "app.err");
  const auto first = nlohmann::json::parse(*pages.query_value("/installed", "report"));
  EXPECT_EQ(first["install"], (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  ASSERT_EQ(first["status"]["ok"], true);
  const auto& status = first["status"]["value"];
  EXPECT_EQ(status["installed"], true);
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(first["state"]["value"]["daemon_running"], true);

  // The pid the page saw is the one in service.lock, and that service answers as the service.
  ::setenv("CORVANE_SUPPORT_DIR", folders.support.c_str(), 1);
  const auto service_pid = corvane::daemon::running_service_pid();
  ASSERT_TRUE(service_pid);
  EXPECT_EQ(status["pid"], *service_pid);
  // service.lock is written a moment before the socket answers. The test waits on the bare
  // socket: the app's client counts failed pings as strikes against the channel and asks the
  // service to rebind after the second, which a tight wait loop would keep doing.
  EXPECT_TRUE(wait_until(
      [] { return corvane::ipc::exchange_line(corvane::daemon::socket_path(), "ping", 2s).ok(); }, 10s));
  auto service_status = corvane::ipc::ServiceClient().query("status");
  ASSERT_TRUE(service_status.ok()) << service_status.error().message;
  const auto port = service_status.value().value("proxy_port", 0);
  ASSERT_NE(port, 0) << service_status.value().dump();
  const auto body = corvane::instance_liveness::http_exchange(static_cast<std::uint16_t>(port), "GET", "/instance");
  ASSERT_TRUE(body);
  const auto identity = corvane::instance_liveness::parse_instance_json(*body);
  ASSERT_TRUE(identity);
  EXPECT_TRUE(identity->is_service);
  EXPECT_EQ(identity->pid, *service_pid);

  ASSERT_TRUE(wait_until([&] { return pages.query_value("/stopped", "report").has_value(); }, 60s));
  const auto second = nlohmann::json::parse(*pages.query_value("/stopped", "report"));
  EXPECT_EQ(second["stop"], (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(second["status"]["value"]["running"], false);
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(corvane::daemon::process_alive(*service_pid));
  EXPECT_FALSE(corvane::daemon::running_service_pid()) << "no respawn after a stop";
  ::unsetenv("CORVANE_SUPPORT_DIR");
}

}  // namespace
