// The real corvane-connector's web content process killed before the interface painted: each
// crash is a failed boot attempt retried in process, the third brings the boot-failure dialog,
// and Escape keeps the application running. Killed after the paint: the page is reloaded.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "support/app_under_test.hpp"
#include "support/netns_sandbox.hpp"
#include "support/x_keys.hpp"

namespace {

using corvane::test_support::AppUnderTest;
using corvane::test_support::TempDir;
using corvane::test_support::wait_until;
using namespace std::chrono_literals;

std::optional<std::pair<pid_t, std::string>> stat_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return std::pair(parent, text.substr(open + 1, close - open - 1));
}

// A process called WebKitWebProcess started (at any depth) by `root`, other than `other_than`
// (one killed a moment ago may still be listed until its parent reaps it).
std::optional<pid_t> web_process_of(pid_t root, pid_t other_than = -1) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == other_than) continue;
    const auto self = stat_of(pid);
    if (!self || self->second.rfind("WebKitWebProces", 0) != 0) continue;
    for (pid_t ancestor = self->first; ancestor > 1;) {
      if (ancestor == root) return pid;
      const auto up = stat_of(ancestor);
      if (!up) break;
      ancestor = up->first;
    }
  }
  return std::nullopt;
}

std::size_t zip_count_in(const std::filesystem::path& folder) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".zip") ++count;
  }
  return count;
}

TEST(WebProcessCrashInTheApp, before_the_first_paint_each_crash_is_a_boot_attempt_and_the_third_brings_the_dialog) {
  corvane::testing::NetnsSandbox sandbox("crash", {"10.77.18.1/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  sandbox.run([&] {
    AppUnderTest app(root.path());
    ASSERT_TRUE(app.ok()) << "Xvfb did not start";
    // Only the crashes may fail this boot: the paint watchdogs and the script heal wait longer
    // than the test.
    app.environment()["CORVANE_BOOT_PAINT_DEADLINE_MS"] = "600000";
    app.environment()["CORVANE_CLOUD_SHELL_PAINT_DEADLINE_MS"] = "600000";
    app.environment()["CORVANE_JS_BOOT_WINDOW_MS"] = "600000";
    corvane::testing::XDisplayConnection display(app.display_name());
    ASSERT_TRUE(display.ok());
    // A server that takes connections and never answers: the page's last script never arrives,
    // so its load never finishes and the boot has not painted when its web process dies.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 16), 0);
    socklen_t length = sizeof address;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string never = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/never.js";
    app.reports().add_page("/loaded", "ok");
    app.start(R"(<!doctype html><html><head><title>Corvane</title></head><body><script>
new Image().src = ')" + app.reports().origin() + R"(/loaded?t=' + Date.now();
</script><script src=")" + never + R"("></script></body></html>)");
    const std::string title = "Corvane's display couldn't start";
    std::optional<std::string> stamp;
    pid_t killed = -1;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      SCOPED_TRACE(attempt);
      // The page of this attempt has loaded its first script.
      ASSERT_TRUE(wait_until(
          [&] {
            const auto now = app.reports().query_value("/loaded", "t");
            return now && now != stamp;
          },
          30s))
          << app.log_tail();
      stamp = app.reports().query_value("/loaded", "t");
      const std::optional<pid_t> web = web_process_of(app.app().pid(), killed);
      ASSERT_TRUE(web) << "no WebKitWebProcess under the app";
      ASSERT_EQ(::kill(*web, SIGKILL), 0);
      killed = *web;
      const std::string recorded = "[BootMachine] boot_attempt n=" + std::to_string(attempt) +
                                   " reason=webview_process_exit:-1";
      ASSERT_TRUE(wait_until([&] { return app.log().find(recorded) != std::string::npos; }, 20s)) << app.log_tail();
      if (attempt < 3) {
        EXPECT_TRUE(wait_until(
            [&] {
              return app.log().find("[WebViewBoot] in-process retry n=" + std::to_string(attempt) +
                                    " rollback=false reason=webview_process_exit:-1") != std::string::npos;
            },
            10s))
            << app.log_tail();
        EXPECT_EQ(app.log().find("boot_failure_dialog_shown"), std::string::npos);
      }
    }
    auto dialog = display.wait_for_window(title, 20s);
    ASSERT_TRUE(dialog) << app.log_tail();
    std::string log = app.log();
    EXPECT_NE(log.find("[WebView] WebContent process terminated \u2014 deliberate reload (reason=web_content_crashed)"),
              std::string::npos);
    EXPECT_NE(log.find("[DisposableRemote] event=webview_remote_detached {\"engine_keeps_playing\":true,\"os\":\"linux\","
                       "\"reason\":\"web_content_crashed\"}"),
              std::string::npos)
        << app.log_tail();
    EXPECT_NE(log.find("[BootMachine] boot_failed_loud n=3 reason=webview_process_exit:-1 why=the display process "
                       "exited (code -1)"),
              std::string::npos);
    EXPECT_NE(log.find("[EscapeHatch] event=boot_failure_dialog_shown"), std::string::npos);
    ASSERT_TRUE(display.press_key_in(*dialog, corvane::testing::Key::Escape));
    EXPECT_TRUE(wait_until(
        [&] { return app.log().find("[EscapeHatch] boot-failure dialog dismissed \u2014 stay_alive") != std::string::npos; },
        10s))
        << app.log_tail();
    EXPECT_TRUE(app.app().running());
    ::close(silent);
    EXPECT_EQ(zip_count_in(app.folders().home), 0u);

    app.stop();
  });
}


// Once the interface has painted, a dead web process is replaced: the page loads again and no
// dialog comes up.
TEST(WebProcessCrashInTheApp, after_the_first_paint_the_page_is_reloaded_in_a_new_web_process) {
  corvane::testing::NetnsSandbox sandbox("crashpaint", {"10.77.19.1/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  sandbox.run([&] {
    AppUnderTest app(root.path());
    ASSERT_TRUE(app.ok()) << "Xvfb did not start";
    app.reports().add_page("/loaded", "ok");
    app.start(R"(<!doctype html><html><head><title>Corvane</title></head><body><script>
new Image().src = ')" + app.reports().origin() + R"(/loaded?t=' + Date.now();
</script></body></html>)");
    ASSERT_TRUE(wait_until([&] { return app.log().find("[WebViewBoot] boot healthy") != std::string::npos; }, 30s))
        << app.log_tail();
    const auto first = app.reports().query_value("/loaded", "t");
    ASSERT_TRUE(first.has_value());
    const std::optional<pid_t> web = web_process_of(app.app().pid());
    ASSERT_TRUE(web) << "no WebKitWebProcess under the app";
    ASSERT_EQ(::kill(*web, SIGKILL), 0);
    // The reloaded page reports again with a later stamp.
    ASSERT_TRUE(wait_until(
        [&] {
          const auto again = app.reports().query_value("/loaded", "t");
          return again && *again != *first;
        },
        20s))
        << app.log_tail();
    const std::string log = app.log();
    EXPECT_NE(log.find("[WebView] WebContent process terminated \u2014 deliberate reload (reason=web_content_crashed)"),
              std::string::npos);
    EXPECT_NE(log.find("\"reason\":\"web_content_crashed\""), std::string::npos);
    EXPECT_EQ(log.find("boot_failure_dialog_shown"), std::string::npos);
    EXPECT_TRUE(app.app().running());
  });
}

}  // namespace
