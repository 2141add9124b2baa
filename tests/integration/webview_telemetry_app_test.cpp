// The web view telemetry of the real corvane-connector: the host facts ~3 s after start, and
// the page script evaluated once per process in the shell only, keeping at most 20 of the
// console errors of its first 10 s.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "support/app_under_test.hpp"
#include "support/netns_sandbox.hpp"
#include "support/ui_bundle_pin.hpp"

namespace {

using corvane::test_support::AppUnderTest;
using corvane::test_support::TempDir;
using namespace std::chrono_literals;

// Logs 25 long console errors a second after its first load, reloads once after the capture
// window, then leaves for a page of another origin that logs errors of its own.
std::string telemetry_shell_page(const std::string& report_origin) {
  return R"(<!doctype html><html><head><title>Corvane</title></head><body><div id="root">shell</div><script>
const report = function (path, query) { new Image().src = ')" + report_origin + R"(' + path + '?' + query + '&t=' + Date.now(); };
const loads = Number(sessionStorage.getItem('loads') || '0') + 1;
sessionStorage.setItem('loads', String(loads));
report('/loaded', 'n=' + loads);
if (loads === 1) {
  setTimeout(function () { for (let i = 0; i < 25; i++) console.error('failure ' + i + ' ' + 'x'.repeat(600)); }, 1000);
  setTimeout(function () { location.reload(); }, 12500);
} else {
  setTimeout(function () { location.href = ')" + report_origin + R"(/other'; }, 1500);
}
</script></body></html>)";
}

std::string telemetry_other_page() {
  return R"(<!doctype html><html><body><script>
console.error('not the shell');
new Image().src = '/other-loaded?n=1';
</script></body></html>)";
}

// The events whose message is `message`, or starts with it when `prefix`.
std::vector<nlohmann::json> diagnostic_events(const std::string& text, const std::string& message, bool prefix = false) {
  std::vector<nlohmann::json> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_object()) continue;
    const std::string msg = event.value("msg", "");
    if (prefix ? msg.rfind(message, 0) == 0 : msg == message) found.push_back(event);
  }
  return found;
}

// Seconds of the day of an event's "YYYY-MM-DDTHH:MM:SS.mmm+hh:mm" stamp.
double seconds_of_day(const nlohmann::json& event) {
  const std::string stamp = event.value("ts", "");
  if (stamp.size() < 23) return -1;
  return std::stoi(stamp.substr(11, 2)) * 3600.0 + std::stoi(stamp.substr(14, 2)) * 60.0 + std::stod(stamp.substr(17, 6));
}

TEST(WebviewTelemetryInTheApp, the_shell_reports_its_host_and_page_once_and_other_pages_report_nothing) {
  corvane::testing::NetnsSandbox sandbox("telemetry", {"10.77.45.1/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  sandbox.run([&] {
    AppUnderTest app(root.path());
    ASSERT_TRUE(app.ok()) << "Xvfb did not start";
    app.reports().add_page("/loaded", "ok");
    app.reports().add_page("/other", telemetry_other_page());
    app.reports().add_page("/other-loaded", "ok");
    app.start(telemetry_shell_page(app.reports().origin()));
    ASSERT_TRUE(app.wait_report("/other-loaded", "n", 60s)) << app.log_tail();
    EXPECT_EQ(app.reports().query_value("/loaded", "n"), "2");
    std::this_thread::sleep_for(1s);
    const std::string log = app.diagnostic_log();
    SCOPED_TRACE(log.substr(0, 20000));

    const auto host = diagnostic_events(log, "render host environment");
    ASSERT_EQ(host.size(), 1u);
    EXPECT_EQ(host[0]["cat"], "render");
    EXPECT_EQ(host[0]["data"]["os"], "linux");
    EXPECT_EQ(host[0]["data"]["webview2_runtime_mode"], "system");
    EXPECT_TRUE(host[0]["data"].contains("id")) << "no os-release keys";
    const auto setup = diagnostic_events(log, "[WebViewBoot] webview2_runtime_health");
    ASSERT_EQ(setup.size(), 1u);
    const double delay = seconds_of_day(host[0]) - seconds_of_day(setup[0]);
    EXPECT_TRUE(delay >= 2.9 && delay < 6) << "host facts " << delay << " s after setup";
    const auto webview_host = diagnostic_events(log, "webview host runtime");
    ASSERT_EQ(webview_host.size(), 1u);
    EXPECT_EQ(webview_host[0]["data"], nlohmann::json({{"engine", "WebKitGTK"}, {"webview_created", true}}));

    const auto started = diagnostic_events(log, "webview first navigation started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["data"]["url"].get<std::string>().rfind("corvane-app://localhost/", 0), 0u);
    EXPECT_EQ(diagnostic_events(log, "webview launch target").size(), 1u);

    const auto finished = diagnostic_events(log, "webview first navigation finished");
    ASSERT_EQ(finished.size(), 1u) << "the page script ran more than once, or never";
    EXPECT_EQ(finished[0]["cat"], "js:render");
    EXPECT_EQ(finished[0]["data"]["url"].get<std::string>().rfind("corvane-app://localhost/", 0), 0u);
    const auto environment = diagnostic_events(log, "webview web environment");
    ASSERT_EQ(environment.size(), 1u);
    EXPECT_EQ(environment[0]["data"]["jsInitialized"], true);
    EXPECT_EQ(environment[0]["data"]["title"], "Corvane");
    EXPECT_EQ(environment[0]["data"]["storage"]["localStorageAvailable"], true);

    const auto console = diagnostic_events(log, "webview console errors (first 10s)");
    ASSERT_EQ(console.size(), 1u);
    EXPECT_EQ(console[0]["level"], "warn");
    EXPECT_EQ(console[0]["data"]["count"], 20);
    ASSERT_EQ(console[0]["data"]["events"].size(), 20u);
    for (const auto& record : console[0]["data"]["events"]) {
      EXPECT_EQ(record["level"], "error");
      EXPECT_EQ(record["msg"].get<std::string>().size(), 400u);
    }
    EXPECT_EQ(log.find("not the shell"), std::string::npos);
    EXPECT_EQ(log.find(app.reports().origin() + "/other"), std::string::npos);

    // The boot beacons and the host facts name the tree in force and the web engine alike: the
    // bundle this run serves is the test's own, an update as far as the shipped tree goes.
    const auto pin = nlohmann::json::parse(corvane::test_support::read_whole_file(app.folders().bundle / "PIN.json"));
    const nlohmann::json bundle_fields{{"ui_bundle_mode", "local"},
                                       {"ui_bundle_git_sha", corvane::testing::kTestBundleGitSha},
                                       {"ui_bundle_hash", pin["bundle_hash"]},
                                       {"ui_bundle_tree_sha256", pin["tree_sha256"]},
                                       {"ui_bundle_source", "updated"}};
    const struct {
      const char* message;
      bool prefix;
    } beacons[] = {{"render host environment", false},
                   {"[WebViewBoot] deferred cloud shell boot context", false},
                   {"[WebViewBoot] pre-webview boot beacon url=", true}};
    for (const auto& beacon : beacons) {
      SCOPED_TRACE(beacon.message);
      const auto events = diagnostic_events(log, beacon.message, beacon.prefix);
      ASSERT_EQ(events.size(), 1u);
      const nlohmann::json& data = events[0]["data"];
      for (const auto& [key, value] : bundle_fields.items()) EXPECT_EQ(data.value(key, nlohmann::json()), value) << key;
      EXPECT_TRUE(data.value("ui_bundle_shipped_pin_ok", nlohmann::json()).is_boolean());
      EXPECT_EQ(data.value("webview_engine", ""), "WebKitGTK");
      EXPECT_EQ(data.value("webview2_runtime_mode", ""), "system");
      EXPECT_TRUE(data.contains("webview2_browser_executable_folder"));
      EXPECT_TRUE(data.contains("webview2_user_data_folder_env"));
    }
    app.stop();
  });
}

}  // namespace
