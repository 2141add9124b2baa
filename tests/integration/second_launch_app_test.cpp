// A second start of the real corvane-connector, with a file path and a link, while the first
// one's window is hidden by a close: the second ends with status 0, the first shows its window
// again and opens nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/app_under_test.hpp"
#include "support/netns_sandbox.hpp"
#include "support/x_keys.hpp"

namespace {

using corvane::test_support::AppUnderTest;
using corvane::test_support::ChildProcess;
using corvane::test_support::TempDir;
using corvane::test_support::wait_until;
using namespace std::chrono_literals;

std::string load_reporting_page(const std::string& report_origin) {
  return R"(<!doctype html><html><head><title>Corvane</title></head><body><script>
new Image().src = ')" + report_origin + R"(/loaded?href=' + encodeURIComponent(location.href) + '&t=' + Date.now();
</script></body></html>)";
}

TEST(SecondLaunchInTheApp, shows_the_hidden_window_of_the_running_instance_and_ends_with_status_zero) {
  corvane::testing::NetnsSandbox sandbox("second", {"10.77.16.1/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  sandbox.run([&] {
    AppUnderTest app(root.path());
    ASSERT_TRUE(app.ok()) << "Xvfb did not start";
    corvane::testing::XDisplayConnection display(app.display_name());
    ASSERT_TRUE(display.ok());
    app.reports().add_page("/loaded", "ok");
    app.start(load_reporting_page(app.reports().origin()));
    ASSERT_TRUE(wait_until([&] { return app.reports().query_value("/loaded", "href").has_value(); }, 30s))
        << app.log_tail();
    const std::string first_href = *app.reports().query_value("/loaded", "href");
    const auto window = display.wait_for_window("Corvane", 10s);
    ASSERT_TRUE(window);
    ASSERT_TRUE(display.request_close(*window));
    ASSERT_TRUE(wait_until([&] { return !display.is_viewable(*window); }, 10s)) << "the close did not hide the window";
    ASSERT_TRUE(app.app().running());

    ChildProcess second = ChildProcess::start(
        {CORVANE_CONNECTOR_BINARY, "/srv/music/track.flac", "https://example.com/album"},
        app.folders().environment(app.display_name()), root.path() / "second.out", root.path() / "second.err");
    EXPECT_EQ(second.wait_for_exit(20s), 0) << app.log_tail();
    EXPECT_TRUE(wait_until([&] { return display.is_viewable(*window); }, 10s)) << app.log_tail();
    EXPECT_NE(app.log().find("[SingleInstance] Second launch \u2014 raising existing main window (attempt=1)"),
              std::string::npos)
        << app.log_tail();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(app.reports().query_value("/loaded", "href"), first_href) << "the second launch opened something";
    EXPECT_TRUE(app.app().running());
    app.stop();
  });
}

}  // namespace
