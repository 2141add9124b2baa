#include "boot/webview_js_boot_heal.hpp"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace corvane::webview_js_boot_heal {
namespace {

using namespace std::chrono_literals;

struct Recorded {
  std::mutex lock;
  std::vector<std::string> beacons;  // "stage/attempt/detail/js_boot_ok"
  std::vector<std::string> navigations;
  std::vector<std::string> dialogs;
  int cache_clears = 0;
};

struct Case {
  std::string name;
  bool main_window = true;
  bool clear_fails = false;
  bool navigate_fails = false;
  // When the page reports: never, before the first window ends, or once the reload happened.
  enum class Report { Never, BeforeFirstWindow, AfterReload } report = Report::Never;
  std::vector<std::string> beacons;
  std::size_t navigations = 0;
  std::vector<std::string> dialogs;
};

TEST(JsBootHeal, each_expiry_heals_once_then_gives_up_to_the_dialog) {
  const std::vector<Case> cases = {
      {.name = "report in time",
       .report = Case::Report::BeforeFirstWindow,
       .beacons = {},
       .navigations = 0,
       .dialogs = {}},
      {.name = "no report ever",
       .beacons = {"js_boot_timeout/1/web_bundle_sha not reported within boot window/false",
                   "cache_clear_start/1/clearing WebView disk cache only/false",
                   "cache_clear_reload/1/reloading after cache clear/false",
                   "js_boot_timeout/2/web_bundle_sha not reported within boot window/false",
                   "auto_heal_exhausted/2/manual Repair remains available in Settings/false"},
       .navigations = 1,
       .dialogs = {"js_boot_exhausted"}},
      {.name = "reloaded page reports",
       .report = Case::Report::AfterReload,
       .beacons = {"js_boot_timeout/1/web_bundle_sha not reported within boot window/false",
                   "cache_clear_start/1/clearing WebView disk cache only/false",
                   // A beacon reads the flag as it is written: the reloaded page has reported.
                   "cache_clear_reload/1/reloading after cache clear/true"},
       .navigations = 1,
       .dialogs = {}},
      {.name = "cache clear fails",
       .clear_fails = true,
       .beacons = {"js_boot_timeout/1/web_bundle_sha not reported within boot window/false",
                   "cache_clear_start/1/clearing WebView disk cache only/false",
                   "cache_clear_failed/1/WKWebsiteDataStore cache clear timed out/false"},
       .navigations = 0,
       .dialogs = {}},
      {.name = "navigation fails",
       .navigate_fails = true,
       .beacons = {"js_boot_timeout/1/web_bundle_sha not reported within boot window/false",
                   "cache_clear_start/1/clearing WebView disk cache only/false",
                   "cache_clear_failed/1/navigation refused/false"},
       .navigations = 1,
       .dialogs = {}},
      {.name = "no main window",
       .main_window = false,
       .beacons = {"js_boot_timeout/1/web_bundle_sha not reported within boot window/false",
                   "cache_clear_start/1/clearing WebView disk cache only/false"},
       .navigations = 0,
       .dialogs = {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = std::make_shared<runtime::Runtime>(
        runtime::Options{.worker_threads = 1, .blocking_threads = 1, .name = "heal-test"});
    auto recorded = std::make_shared<Recorded>();
    std::shared_ptr<JsBootHeal> heal;
    HealSeams seams;
    seams.main_window_present = [c] { return c.main_window; };
    seams.clear_http_cache = [recorded, c]() -> Status {
      std::lock_guard guard(recorded->lock);
      ++recorded->cache_clears;
      if (c.clear_fails) return fail("WKWebsiteDataStore cache clear timed out");
      return {};
    };
    seams.launch_url = []() -> Result<std::string> { return std::string("corvane-app://localhost/app"); };
    seams.navigate = [recorded, c, &heal](const std::string& url) -> Status {
      {
        std::lock_guard guard(recorded->lock);
        recorded->navigations.push_back(url);
      }
      if (c.navigate_fails) return fail("navigation refused");
      if (c.report == Case::Report::AfterReload) heal->note_js_boot_ok();
      return {};
    };
    seams.show_boot_failure_dialog = [recorded](const std::string&, std::string_view reason) {
      std::lock_guard guard(recorded->lock);
      recorded->dialogs.emplace_back(reason);
    };
    seams.beacon = [recorded](std::string_view stage, std::uint8_t attempt, std::string_view detail, bool ok) {
      std::lock_guard guard(recorded->lock);
      recorded->beacons.push_back(std::string(stage) + "/" + std::to_string(attempt) + "/" + std::string(detail) +
                                  "/" + (ok ? "true" : "false"));
    };
    heal = std::make_shared<JsBootHeal>(runtime, 40ms, std::move(seams));
    EXPECT_TRUE(heal->arm());
    // A second starter never adds a watchdog.
    EXPECT_FALSE(heal->arm());
    if (c.report == Case::Report::BeforeFirstWindow) heal->note_js_boot_ok();
    std::this_thread::sleep_for(400ms);
    runtime->shutdown();
    std::lock_guard guard(recorded->lock);
    EXPECT_EQ(recorded->beacons, c.beacons);
    EXPECT_EQ(recorded->navigations.size(), c.navigations);
    EXPECT_EQ(recorded->dialogs, c.dialogs);
    // At most one heal per process, whatever happened after it.
    EXPECT_LE(recorded->cache_clears, 1);
  }
}

}  // namespace
}  // namespace corvane::webview_js_boot_heal
