// The real corvane-connector's application menu under a private X display: Ctrl+F, typed the
// way a user types it, reaches the page as its find-shortcut event through the Edit menu's
// Search item.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/app_under_test.hpp"
#include "support/netns_sandbox.hpp"
#include "support/x_keys.hpp"

namespace {

using corvane::test_support::AppUnderTest;
using corvane::test_support::TempDir;
using corvane::test_support::wait_until;
using namespace std::chrono_literals;

// Reports its load and every find-shortcut event it gets, counted.
std::string find_shortcut_page(const std::string& report_origin) {
  return R"(<!doctype html><html><head><title>Corvane</title></head><body><script>
const report = function (path, query) { new Image().src = ')" + report_origin + R"(' + path + '?' + query + '&t=' + Date.now(); };
let finds = 0;
window.addEventListener('corvane:find-shortcut', function () { finds += 1; report('/find', 'n=' + finds); });
report('/loaded', 'n=1');
</script></body></html>)";
}

TEST(AppMenuInTheApp, ctrl_f_dispatches_the_find_shortcut_event_in_the_page_once_per_press) {
  corvane::testing::NetnsSandbox sandbox("appmenu", {"10.77.41.1/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  sandbox.run([&] {
    AppUnderTest app(root.path());
    ASSERT_TRUE(app.ok()) << "Xvfb did not start";
    app.reports().add_page("/loaded", "loaded");
    app.reports().add_page("/find", "find");
    app.start(find_shortcut_page(app.reports().origin()));
    ASSERT_TRUE(wait_until([&] { return app.reports().query_value("/loaded", "n") == "1"; }, 30s)) << app.log_tail();

    corvane::testing::XDisplayConnection display(app.display_name());
    ASSERT_TRUE(display.ok());
    const auto window = display.wait_for_window("Corvane", 10s);
    ASSERT_TRUE(window.has_value()) << app.log_tail();
    EXPECT_FALSE(app.reports().query_value("/find", "n").has_value()) << "the event came before any key";

    ASSERT_TRUE(display.press_key_in(*window, corvane::testing::Key::CtrlF));
    EXPECT_TRUE(wait_until([&] { return app.reports().query_value("/find", "n") == "1"; }, 10s)) << app.log_tail();
    ASSERT_TRUE(display.press_key_in(*window, corvane::testing::Key::CtrlF));
    EXPECT_TRUE(wait_until([&] { return app.reports().query_value("/find", "n") == "2"; }, 10s)) << app.log_tail();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(app.reports().query_value("/find", "n"), "2") << "one press dispatched the event more than once";
    EXPECT_EQ(app.log().find("[HelpMenu] find-shortcut eval failed"), std::string::npos) << app.log_tail();
  });
}

}  // namespace
