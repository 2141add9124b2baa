// The boot-time check over a real installed service run by the supervised launcher: an
// installed copy of another version is stopped, replaced by this build's and started again.

#include "service_control/daemon_manager.hpp"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "auth/auth_refresh_owner.hpp"
#include "ipc/ipc_client.hpp"
#include "service_control/build_info.hpp"
#include "service_control/daemon.hpp"
#include "service_control/service_agent.hpp"
#include "support/netns_sandbox.hpp"

namespace corvane::daemon_manager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ServiceReplacement : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path("/tmp") / ("csr-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    ::setenv("CORVANE_SUPPORT_DIR", (root_ / "d").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    services_ = platform::service_manager::make_supervised_launcher(service_agent::launcher_executable());
    sandbox_ = std::make_unique<testing::NetnsSandbox>("svcrepl", std::vector<std::string>{}, false);
    if (sandbox_->available()) inside_.emplace(*sandbox_);
  }
  void TearDown() override {
    service_agent::uninstall_daemon(*services_, handoff_, client_);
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
  ServiceLayoutLock layout_;
  daemon::ServiceHandoffDepth handoff_;
  instance_liveness::OwnHandoff instance_handoff_;
  ipc::ServiceClient client_;
  std::unique_ptr<platform::service_manager::ServiceManager> services_;
  std::unique_ptr<testing::NetnsSandbox> sandbox_;
  std::optional<testing::NetnsSandbox::Entered> inside_;
};

TEST_F(ServiceReplacement, an_installed_service_of_another_version_is_stopped_replaced_and_started) {
  const auto bundled = service_agent::bundled_service_executable();
  ASSERT_TRUE(bundled);
  ASSERT_TRUE(service_agent::install_daemon(*services_));
  const auto first = wait_for_new_service(std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_TRUE(ensure_daemon_current(layout_, *services_, handoff_, instance_handoff_, client_))
      << "this build's own copy";
  EXPECT_EQ(daemon::running_service_pid(), first) << "a current service is left running";

  // The installed copy becomes an older build: it names another version and otherwise runs
  // the real service.
  const auto installed = service_agent::installed_service_executable();
  const fs::path older = root_ / "older-service";
  {
    std::string text = "#!/bin/sh\nif [ \"$1\" = \"--version\" ]; then echo corvane-service 10.0.0; exit 0; fi\nexec \"" +
                       bundled->string() + "\" \"$@\"\n";
    text += "#" + std::string(100'000, 'x') + "\n";
    std::ofstream(older) << text;
  }
  ASSERT_TRUE(service_agent::copy_executable_atomic(older, installed));
  ASSERT_EQ(read_installed_service_version(), "10.0.0");

  // The application must not refresh for itself at any moment of the replacement: the old
  // service's token family moves to the new one.
  std::atomic<bool> replacing{true};
  std::atomic<int> samples_app_may_refresh{0};
  std::thread watcher([&] {
    while (replacing.load()) {
      if (!auth::auth_refresh_owner::gui_refresh_must_defer_to_service(handoff_)) samples_app_may_refresh.fetch_add(1);
      std::this_thread::sleep_for(2ms);
    }
  });
  const Status replaced_status = ensure_daemon_current(layout_, *services_, handoff_, instance_handoff_, client_);
  replacing.store(false);
  watcher.join();
  ASSERT_TRUE(replaced_status);
  EXPECT_EQ(samples_app_may_refresh.load(), 0) << "the app could refresh while the service was replaced";
  EXPECT_FALSE(daemon::process_alive(*first)) << "the old service was stopped";
  EXPECT_EQ(read_installed_service_version(), build_info::version());
  const auto replaced = wait_for_new_service(first);
  ASSERT_TRUE(replaced) << "the new service runs";
  EXPECT_FALSE(fs::exists(daemon::handoff_record_path())) << "the hand-off ended";

  ASSERT_TRUE(service_agent::stop_daemon(*services_, handoff_, client_));
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(daemon::running_service_pid()) << "a stopped service stays down";
}

}  // namespace
}  // namespace corvane::daemon_manager
