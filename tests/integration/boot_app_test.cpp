// The real corvane-connector's boot of its web interface: the start-up phases reach the page's
// status hook and its "boot-status" listeners in order, a page that loads counts as painted,
// a page that never paints is retried in process twice before the boot-failure message (also
// a start without network, whose hosted interface only ever shows the web view's error page), and a
// page that never reports its bundle identity gets one cache clear and reload before the
// message, with the app staying alive.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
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

// Records what the page's status hook and its "boot-status" listener are told, and reports both
// once the last phase has arrived or after 40 s. With `reload_first` the page first reloads
// itself once the last phase has arrived (or after 20 s) and reports from the reloaded page,
// which loads after every phase was sent.
std::string status_page(const std::string& report_origin, bool reload_first = false) {
  return R"(<!doctype html><html><head><script>
var reload_first = )" + std::string(reload_first ? "sessionStorage.getItem('reloaded') !== '1'" : "false") + R"(;
function reload_once() { sessionStorage.setItem('reloaded', '1'); location.reload(); }
var hooked = [], heard = [];
window.__CORVANE_BOOT_STATUS__ = { setStatus: function (p, m) { hooked.push(p + '|' + m); } };
if (window.__CORVANE_IPC__) window.__CORVANE_IPC__.listen('boot-status', function (e) { heard.push(e.payload.phase + '|' + e.payload.message); });
var sent = false;
function send() {
  if (sent) return; sent = true;
  fetch(')" + report_origin + R"(/report?t=' + encodeURIComponent(JSON.stringify({hooked: hooked, heard: heard, probe: window.__CORVANE_BOOT_PAINT_PROBE__ === true})));
}
var poll = setInterval(function () {
  if (window.__CORVANE_BOOT_PAINT_PROBE__ && hooked.length && hooked[hooked.length - 1].indexOf('loading_sources|') === 0) { clearInterval(poll); setTimeout(reload_first ? reload_once : send, 500); }
}, 100);
setTimeout(reload_first ? reload_once : send, reload_first ? 20000 : 40000);
</script></head><body>status</body></html>)";
}

const std::vector<std::string> kPhaseOrder = {"starting", "loading_interface", "checking_library", "loading_sources"};

// Each entry's phase comes later in the start-up order than the one before it.
void expect_in_phase_order(const nlohmann::json& entries) {
  std::size_t last = 0;
  for (const auto& entry : entries) {
    const std::string text = entry.get<std::string>();
    const std::string phase = text.substr(0, text.find('|'));
    const auto at = std::find(kPhaseOrder.begin(), kPhaseOrder.end(), phase);
    ASSERT_NE(at, kPhaseOrder.end()) << text;
    const auto index = static_cast<std::size_t>(at - kPhaseOrder.begin());
    EXPECT_GE(index, last) << entries.dump();
    last = index;
  }
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// The lines of `log` holding `needle`.
std::vector<std::string> lines_with(const std::string& log, const std::string& needle) {
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start < log.size()) {
    const std::size_t end = log.find('\n', start);
    const std::string line = log.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.find(needle) != std::string::npos) found.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return found;
}

TEST(BootInTheApp, phases_reach_the_status_hook_and_listeners_in_order_and_the_loaded_page_counts_as_painted) {
  corvane::testing::NetnsSandbox sandbox("bootok", {});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  sandbox.run([&] {
    AppUnderTest run(root.path());
    ASSERT_TRUE(run.ok()) << "Xvfb did not start";
    run.reports().add_page("/report", "reported");
    run.start(status_page(run.reports().origin()));
    const auto reported = run.wait_report("/report", "t", 60s);
    ASSERT_TRUE(reported) << "no report; text log:\n" << run.log_tail();
    const auto t = nlohmann::json::parse(*reported);
    SCOPED_TRACE(t.dump());
    ASSERT_FALSE(t["hooked"].empty());
    EXPECT_EQ(t["hooked"].back(), "loading_sources|Loading library sources\u2026");
    expect_in_phase_order(t["hooked"]);
    ASSERT_FALSE(t["heard"].empty());
    EXPECT_EQ(t["heard"].back(), "loading_sources|Loading library sources\u2026");
    expect_in_phase_order(t["heard"]);
    // The first-paint probe ran in the loaded page.
    EXPECT_EQ(t["probe"], true);
    EXPECT_TRUE(wait_until([&] { return run.log().find("[WebViewBoot] boot healthy") != std::string::npos; }, 10s))
        << run.log_tail();
    const std::string log = run.log();
    EXPECT_EQ(log.find("[BootMachine] boot_attempt"), std::string::npos);
    // The window opened empty and was navigated to the UI once, when the stream proxy was ready.
    EXPECT_EQ(count_of(log, "[WebView] launch url="), 1u) << run.log_tail();
    EXPECT_NE(log.find("[WebView] UI shell ready (reason=transport-ready) url=corvane-app://localhost/"),
              std::string::npos);
    EXPECT_EQ(count_of(log, "[webview] reload cause=initial_launch count=1 this session"), 1u);
  });
}

// The phases were all sent before this page loaded: it is shown the last one once loaded.
TEST(BootInTheApp, a_shell_page_loaded_after_the_last_phase_is_shown_that_phase_in_its_hook_and_listeners) {
  corvane::testing::NetnsSandbox sandbox("bootlate", {});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  sandbox.run([&] {
    AppUnderTest run(root.path());
    ASSERT_TRUE(run.ok()) << "Xvfb did not start";
    run.reports().add_page("/report", "reported");
    run.start(status_page(run.reports().origin(), /*reload_first=*/true));
    const auto reported = run.wait_report("/report", "t", 90s);
    ASSERT_TRUE(reported) << "no report; text log:\n" << run.log_tail();
    const auto t = nlohmann::json::parse(*reported);
    SCOPED_TRACE(t.dump());
    const nlohmann::json last = nlohmann::json::array({"loading_sources|Loading library sources\u2026"});
    EXPECT_EQ(t["hooked"], last);
    EXPECT_EQ(t["heard"], last);
    EXPECT_EQ(t["probe"], true);
  });
}

TEST(BootInTheApp, page_that_never_paints_is_retried_twice_then_the_failure_is_shown_and_the_app_lives) {
  corvane::testing::NetnsSandbox sandbox("bootfail", {});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  sandbox.run([&] {
    // A server that takes connections and never answers: the page's script never arrives.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 16), 0);
    socklen_t length = sizeof address;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string never = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/never.js";

    AppUnderTest run(root.path());
    ASSERT_TRUE(run.ok()) << "Xvfb did not start";
    run.environment()["CORVANE_BOOT_PAINT_DEADLINE_MS"] = "3000";
    run.environment()["CORVANE_CLOUD_SHELL_PAINT_DEADLINE_MS"] = "3000";
    // A valid bundle whose page waits for that script: its boot is a plain first-paint time-out.
    const auto bundle = run.folders().bundle;
    std::filesystem::create_directories(bundle / "assets");
    std::ofstream(bundle / "assets" / "index-boot.js") << "void 0;";
    std::ofstream(bundle / "index.html") << "<!doctype html><html><head><script src=\"" + never +
                                                 "\"></script></head><body></body></html>";
    corvane::testing::write_bundle_pin(bundle);
    run.start_on_bundle();
    const bool shown = wait_until(
        [&] { return run.log().find("boot_failure_dialog_shown") != std::string::npos || !run.app().running(); },
        60s);
    const std::string log = run.log();
    ::close(silent);
    ASSERT_TRUE(shown) << log.substr(log.size() > 15000 ? log.size() - 15000 : 0);
    SCOPED_TRACE(log.substr(log.size() > 8000 ? log.size() - 8000 : 0));
    EXPECT_NE(log.find("[WebViewBoot] in-process retry n=1 rollback=false reason=first_paint_timeout"), std::string::npos);
    EXPECT_NE(log.find("[WebViewBoot] in-process retry n=2 rollback=false reason=first_paint_timeout"), std::string::npos);
    EXPECT_EQ(count_of(log, "[BootMachine] boot_failed_loud n=3 reason=first_paint_timeout"), 1u);
    EXPECT_EQ(count_of(log, "[WebViewBoot] in-process retry"), 2u);
    EXPECT_EQ(log.find("[WebViewBoot] boot healthy"), std::string::npos);
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(run.app().running());
  });
}

// A plain start, as a user's: no bundle asked for, so the hosted interface, whose host this
// namespace cannot even resolve. The web view's error page for it is no paint.
TEST(BootInTheApp, a_start_without_network_retries_the_hosted_interface_twice_then_shows_the_failure_and_the_app_lives) {
  corvane::testing::NetnsSandbox sandbox("bootoffline", {});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  sandbox.run([&] {
    AppUnderTest run(root.path());
    ASSERT_TRUE(run.ok()) << "Xvfb did not start";
    run.environment()["CORVANE_UI_BUNDLE"] = "";
    run.environment()["CORVANE_UI_BUNDLE_DIR"] = "";
    run.environment()["CORVANE_CLOUD_SHELL_PAINT_DEADLINE_MS"] = "3000";
    // The script heal has its own road to the dialog: kept out of this one's way.
    run.environment()["CORVANE_JS_BOOT_WINDOW_MS"] = "600000";
    run.start_on_bundle();
    const bool shown = wait_until(
        [&] { return run.log().find("boot_failure_dialog_shown") != std::string::npos || !run.app().running(); },
        60s);
    const std::string log = run.log();
    ASSERT_TRUE(shown) << log.substr(log.size() > 15000 ? log.size() - 15000 : 0);
    SCOPED_TRACE(log.substr(log.size() > 8000 ? log.size() - 8000 : 0));
    EXPECT_NE(log.find("ui_bundle_mode=remote_forced"), std::string::npos);
    EXPECT_NE(log.find("[WebViewBoot] in-process retry n=1 rollback=false reason=first_paint_timeout"), std::string::npos);
    EXPECT_NE(log.find("[WebViewBoot] in-process retry n=2 rollback=false reason=first_paint_timeout"), std::string::npos);
    EXPECT_EQ(count_of(log, "[BootMachine] boot_failed_loud n=3 reason=first_paint_timeout"), 1u);
    EXPECT_EQ(count_of(log, "[WebView] in-process UI retry (reason=first_paint_timeout) url=https://"), 2u);
    const auto dialogs = lines_with(log, "boot_failure_dialog_shown");
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_NE(dialogs[0].find("\"reason\":\"first_paint_timeout"), std::string::npos) << dialogs[0];
    EXPECT_EQ(log.find("[WebViewBoot] boot healthy"), std::string::npos);
    EXPECT_EQ(log.find("milestone=webview_paint"), std::string::npos);
    // The tunnel's client is an optional tool: its absence is told once, as a warning.
    const auto missing = lines_with(log, "cloudflared binary not found");
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_NE(missing[0].find("] WARN ["), std::string::npos) << missing[0];
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(run.app().running());
  });
}

TEST(BootInTheApp, a_page_outside_the_shell_hears_the_boot_status_but_gets_none_of_our_scripts) {
  corvane::testing::NetnsSandbox sandbox("bootforeign", {});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  sandbox.run([&] {
    AppUnderTest run(root.path());
    ASSERT_TRUE(run.ok()) << "Xvfb did not start";
    run.reports().add_page("/report", "reported");
    // Served from the test's own origin, not the UI bundle: no shell page, though named index.html.
    run.reports().add_page("/index.html", R"(<!doctype html><html><head><script>
var hooked = [];
window.__CORVANE_BOOT_STATUS__ = { setStatus: function (p) { hooked.push(p); } };
setTimeout(function () {
  location.href = '/report?t=' + encodeURIComponent(JSON.stringify({ hooked: hooked,
    probe: window.__CORVANE_BOOT_PAINT_PROBE__ === true, auth: window.__corvaneAuthDaemonRefreshInstalled === true,
    api: window.__corvaneApiHostnameFallbackInstalled === true }));
}, 1500);
</script></head><body>foreign</body></html>)");
    run.start("<!doctype html><html><head><script>location.href = '" + run.reports().origin() +
              "/index.html';</script></head><body>leaving</body></html>");
    const auto reported = run.wait_report("/report", "t", 60s);
    ASSERT_TRUE(reported) << "no report; text log:\n" << run.log_tail();
    const auto t = nlohmann::json::parse(*reported);
    EXPECT_FALSE(t["hooked"].empty()) << t.dump();
    EXPECT_EQ(t["probe"], false);
    EXPECT_EQ(t["auth"], false);
    EXPECT_EQ(t["api"], false);
    EXPECT_EQ(run.log().find("[WebView] loaded url=" + run.reports().origin()), std::string::npos);
  });
}

TEST(BootInTheApp, a_page_without_its_bundle_identity_is_healed_once_then_the_failure_is_shown_and_the_app_lives) {
  struct Case {
    std::string name;
    // Page script run before the identity report: a bundle built without its commit id blanks it.
    std::string script;
    std::string reported_sha;
    bool healed;
    // The boot window: one that only the case's own page can meet. Here a page reports within
    // a second of the window's start even on two busy cores: the healthy page's report comes
    // long before its window ends, and every load of the silent page has reported what it
    // runs before a window judges it.
    const char* window_ms;
  };
  const std::vector<Case> cases = {
      {"identity reported", "", corvane::testing::kTestBundleGitSha, false, "20000"},
      {"identity missing", "window.__CORVANE_WEB_BUNDLE_SHA__ = '';", "unknown", true, "10000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    corvane::testing::NetnsSandbox sandbox("bootheal", {});
    if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    sandbox.run([&] {
      AppUnderTest run(root.path());
      ASSERT_TRUE(run.ok()) << "Xvfb did not start";
      run.environment()["CORVANE_JS_BOOT_WINDOW_MS"] = c.window_ms;
      run.start("<!doctype html><html><head><title>heal</title><script>" + c.script +
                "</script></head><body>heal</body></html>");
      const std::string healthy = "[WebViewBootHeal] JS boot OK";
      const bool settled = wait_until(
          [&] {
            const std::string log = run.log();
            return log.find("boot_failure_dialog_shown") != std::string::npos ||
                   log.find(healthy) != std::string::npos || !run.app().running();
          },
          60s);
      ASSERT_TRUE(settled) << run.log_tail();
      std::this_thread::sleep_for(1s);
      const std::string log = run.log();
      SCOPED_TRACE(log.substr(log.size() > 8000 ? log.size() - 8000 : 0));
      EXPECT_TRUE(run.app().running());
      // Every finished load of the page reported what it runs: the first load and the reload.
      const auto loads = lines_with(log, "[WebView] loaded url=corvane-app://localhost/");
      ASSERT_EQ(loads.size(), c.healed ? 2u : 1u);
      for (const auto& load : loads) {
        EXPECT_NE(load.find("web_bundle_sha=" + c.reported_sha + " web_bundle_hash=unknown"), std::string::npos) << load;
      }
      // The page painted: the heal, not the first-paint watchdog, deals with it.
      EXPECT_EQ(log.find("[WebViewBoot] in-process retry"), std::string::npos);
      const auto stages = lines_with(log, "[WebViewBootHeal] stage=");
      // The start-up milestones of the web view: launched, then painted.
      const auto launch = log.find("[boot_phases] milestone=webview_launch ms=");
      const auto paint = log.find("[boot_phases] milestone=webview_paint ms=");
      ASSERT_NE(launch, std::string::npos);
      ASSERT_NE(paint, std::string::npos);
      EXPECT_LT(launch, paint);
      EXPECT_EQ(count_of(log, "milestone=webview_paint"), 1u);
      if (!c.healed) {
        EXPECT_TRUE(stages.empty());
        EXPECT_EQ(count_of(log, healthy), 1u);
        EXPECT_EQ(log.find("boot_failure_dialog_shown"), std::string::npos);
        return;
      }
      const std::vector<std::string> expected = {"stage=js_boot_timeout attempt=1", "stage=cache_clear_start attempt=1",
                                                 "stage=cache_clear_reload attempt=1", "stage=js_boot_timeout attempt=2",
                                                 "stage=auto_heal_exhausted attempt=2"};
      ASSERT_EQ(stages.size(), expected.size());
      for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NE(stages[i].find(expected[i]), std::string::npos) << stages[i];
      // Each window ran out on a load that had reported: the missing identity, not a slow
      // load, is what was healed.
      EXPECT_LT(log.find(loads[0]), log.find("stage=js_boot_timeout attempt=1"));
      EXPECT_LT(log.find(loads[1]), log.find("stage=js_boot_timeout attempt=2"));
      const auto dialogs = lines_with(log, "boot_failure_dialog_shown");
      ASSERT_EQ(dialogs.size(), 1u);
      EXPECT_NE(dialogs[0].find("\"reason\":\"js_boot_exhausted\""), std::string::npos) << dialogs[0];
      EXPECT_EQ(log.find(healthy), std::string::npos);
    });
  }
}

}  // namespace
