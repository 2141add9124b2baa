// The real corvane-connector's one UI launch in local mode: the main window is navigated to the
// bundle's page once, when the stream proxy is ready, or, when the proxy never gets a port, by
// the logged launch fallback; either way the page sees the two globals the bundle's scheme
// writes into it: the UI mode and the bundle's commit id.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/app_under_test.hpp"
#include "support/netns_sandbox.hpp"
#include "support/ui_bundle_pin.hpp"

namespace {

using corvane::test_support::AppUnderTest;
using corvane::test_support::TempDir;
using corvane::test_support::wait_until;
using namespace std::chrono_literals;

constexpr const char* kFallbackWarning = "[WebView] cloud shell launch fallback \u2014 transport-ready not signalled within 20s";

// Listening sockets on every port the stream proxy may take, so it gets none.
class HeldProxyPorts {
 public:
  HeldProxyPorts() {
    for (int port = 8888; port <= 8900; ++port) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_ANY);
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0) ++held_;
      fds_.push_back(fd);
    }
  }
  ~HeldProxyPorts() {
    for (const int fd : fds_) ::close(fd);
  }
  HeldProxyPorts(const HeldProxyPorts&) = delete;
  HeldProxyPorts& operator=(const HeldProxyPorts&) = delete;
  bool all_held() const { return held_ == 13; }

 private:
  std::vector<int> fds_;
  int held_ = 0;
};

// A page that already names the mode global is served as it is, so the page spells both names
// in pieces.
std::string globals_page(const std::string& report_origin) {
  return R"(<!doctype html><html><head><script>
var mode = window['__CORVANE_UI_' + 'BUNDLE_MODE__'], sha = window['__CORVANE_WEB_' + 'BUNDLE_SHA__'];
fetch(')" + report_origin + R"(/globals?mode=' + encodeURIComponent(String(mode)) + '&sha=' + encodeURIComponent(String(sha)));
</script></head><body>globals</body></html>)";
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

TEST(UiShellLaunchInTheApp, one_navigation_on_transport_ready_or_by_the_logged_fallback_and_the_page_sees_both_globals) {
  // The proxy must win against the fallback, which takes its time on a loaded machine; when
  // the proxy never gets a port, any delay shows the fallback.
  const struct {
    const char* name;
    bool hold_proxy_ports;
    const char* reason;
    std::chrono::milliseconds fallback;
  } cases[] = {
      {"proxy ready", false, "transport-ready", 6000ms},
      {"proxy never ready", true, "fallback-timeout", 2000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvane::testing::NetnsSandbox sandbox("shelllaunch", {});
    if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    sandbox.run([&] {
      std::optional<HeldProxyPorts> held;
      if (c.hold_proxy_ports) {
        held.emplace();
        ASSERT_TRUE(held->all_held());
      }
      AppUnderTest run(root.path());
      ASSERT_TRUE(run.ok()) << "Xvfb did not start";
      run.environment()["CORVANE_CLOUD_SHELL_LAUNCH_FALLBACK_MS"] = std::to_string(c.fallback.count());
      run.reports().add_page("/globals", "ok");
      run.start(globals_page(run.reports().origin()));

      const auto mode = run.wait_report("/globals", "mode", 60s);
      ASSERT_TRUE(mode) << run.log_tail();
      EXPECT_EQ(*mode, "local");
      EXPECT_EQ(run.reports().query_value("/globals", "sha"), corvane::testing::kTestBundleGitSha);
      // Past the fallback's time: whichever came first launched, the other did nothing.
      std::this_thread::sleep_for(c.fallback + 1s);
      const std::string log = run.log();
      EXPECT_EQ(count_of(log, "[WebView] launch url="), 1u) << run.log_tail();
      EXPECT_EQ(count_of(log, std::string("[WebView] UI shell ready (reason=") + c.reason +
                                  ") url=corvane-app://localhost/app"),
                1u)
          << run.log_tail();
      EXPECT_EQ(count_of(log, kFallbackWarning), c.hold_proxy_ports ? 1u : 0u) << run.log_tail();
      EXPECT_EQ(run.reports().request_count("/globals"), 1u);
    });
  }
}

}  // namespace
