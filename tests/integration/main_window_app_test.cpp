// The real corvane-connector's main window on a private X display: a restored size stored in
// device pixels on a scale-2 display is halved, a window restored far off the screen comes back
// to its centre, and the page's `window.open` opens nothing elsewhere but navigates in place.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/app_under_test.hpp"
#include "support/netns_sandbox.hpp"

namespace {

using corvane::test_support::AppUnderTest;
using corvane::test_support::TempDir;
using corvane::test_support::wait_until;
using namespace std::chrono_literals;

std::string report_script(const std::string& report_origin) {
  return "const report = function (path, query) { new Image().src = '" + report_origin +
         "' + path + '?' + query + '&t=' + Date.now(); };\n";
}

// Reports the page's size once the start-up repairs are over.
std::string size_page(const std::string& report_origin) {
  return "<!doctype html><html><head><title>Corvane</title></head><body><script>\n" + report_script(report_origin) +
         "setTimeout(function () { report('/size', 'w=' + window.innerWidth + '&x=' + window.screenX); }, 2500);\n"
         "</script></body></html>";
}

void remember_main_window(const AppUnderTest& app, int x, int y, int width, int height) {
  const std::filesystem::path shell_dir = app.folders().support / "shell";
  std::filesystem::create_directories(shell_dir);
  std::ofstream(shell_dir / "window-state.json")
      << nlohmann::json{{"main", {{"x", x}, {"y", y}, {"width", width}, {"height", height}, {"maximized", false}}}}
             .dump();
}

std::string geometry_lines(const std::string& log) {
  std::string lines;
  std::size_t at = 0;
  while ((at = log.find("[window-geometry]", at)) != std::string::npos) {
    const std::size_t end = log.find('\n', at);
    lines += log.substr(at, end - at) + "\n";
    at = end;
  }
  return lines;
}

TEST(MainWindowInTheApp, start_up_repairs_a_size_stored_in_device_pixels_and_a_window_off_the_screen) {
  const struct {
    const char* name;
    const char* subnet;
    int x, y, width, height;
    const char* decision;
    const char* repair;
    const char* page_width;
  } cases[] = {
      {"2880x1800 at scale 2", "10.77.42.1/24", 0, 0, 2880, 1800,
       "boot-immediate: outer_logical=2880x1800 monitor_logical=1440x900 scale=2.00 fix=DivideByScale",
       "boot-immediate: corrected physical-as-logical \u2192 1440x900", "1440"},
      {"x = -2000", "10.77.43.1/24", -2000, 100, 1280, 800,
       "boot-immediate: outer_logical=1280x800 monitor_logical=1440x900 scale=2.00 fix=Keep",
       "boot-immediate: recentered off-screen window to (80,50)", "1280"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvane::testing::NetnsSandbox sandbox("mainwindow", {c.subnet});
    if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    sandbox.run([&] {
      AppUnderTest app(root.path(), "2880x1800");
      ASSERT_TRUE(app.ok()) << "Xvfb did not start";
      app.environment()["GDK_SCALE"] = "2";
      remember_main_window(app, c.x, c.y, c.width, c.height);
      app.reports().add_page("/size", "size");
      app.start(size_page(app.reports().origin()));
      ASSERT_TRUE(wait_until([&] { return app.reports().query_value("/size", "w").has_value(); }, 30s))
          << app.log_tail();
      const std::string lines = geometry_lines(app.log());
      EXPECT_NE(lines.find(c.decision), std::string::npos) << lines;
      EXPECT_NE(lines.find(c.repair), std::string::npos) << lines;
      EXPECT_EQ(app.reports().query_value("/size", "w"), c.page_width) << lines;
      // The deferred passes find nothing left to repair.
      EXPECT_NE(lines.find("boot-deferred-1s: outer_logical=" + std::string(c.page_width)), std::string::npos) << lines;
      EXPECT_EQ(lines.find("boot-deferred-1s: recentered"), std::string::npos) << lines;
    });
  }
}

// Tries `window.open` once the shell page has loaded (and its guard is in place): another
// origin, then a relative path. The answers travel in session storage: the navigation cancels
// the page's pending reports.
std::string opening_page(const std::string& report_origin) {
  return "<!doctype html><html><head><title>Corvane</title></head><body><script>\n" + report_script(report_origin) +
         "sessionStorage.setItem('opened_from', 'index');\n"
         "window.addEventListener('load', function () { setTimeout(function () {\n"
         "  const elsewhere = window.open('https://elsewhere.example/page');\n"
         "  sessionStorage.setItem('elsewhere', elsewhere === null ? 'null' : 'window');\n"
         "  const here = window.open('second.html');\n"
         "  sessionStorage.setItem('same', String(here === window));\n"
         "}, 1500); });\n"
         "</script></body></html>";
}

TEST(MainWindowInTheApp, window_open_gives_null_for_another_origin_and_navigates_in_place_for_a_relative_path) {
  corvane::testing::NetnsSandbox sandbox("windowopen", {"10.77.44.1/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  sandbox.run([&] {
    AppUnderTest app(root.path());
    ASSERT_TRUE(app.ok()) << "Xvfb did not start";
    app.reports().add_page("/second", "second");
    std::ofstream(app.folders().bundle / "second.html")
        << "<!doctype html><html><head><title>Corvane</title></head><body><script>\n" +
               report_script(app.reports().origin()) +
               "report('/second', 'from=' + sessionStorage.getItem('opened_from') + '&opener=' + (window.opener === "
               "null) + '&elsewhere=' + sessionStorage.getItem('elsewhere') + '&same=' + sessionStorage.getItem('same'));\n</script></body></html>";
    app.start(opening_page(app.reports().origin()));
    ASSERT_TRUE(wait_until([&] { return app.reports().query_value("/second", "from").has_value(); }, 30s))
        << app.log_tail();
    EXPECT_EQ(app.reports().query_value("/second", "elsewhere"), "null");
    EXPECT_EQ(app.reports().query_value("/second", "same"), "true");
    // The second page loaded in the first one's window: its session storage, no opener.
    EXPECT_EQ(app.reports().query_value("/second", "from"), "index");
    EXPECT_EQ(app.reports().query_value("/second", "opener"), "true");
  });
}

}  // namespace
