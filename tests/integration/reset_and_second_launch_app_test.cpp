// The real corvane-connector's display-profile reset, asked for by its page and answered in the
// native dialog with the keyboard, and the relaunched instance that takes over: it clears the
// web view's caches again before its window, keeps the page's storage, owns the single
// instance, and raises its window for a later launch, which ends with status 0.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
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

// First start: asks for the reset twice (the test declines the first). The relaunch finds the
// page's local storage and only reports.
std::string reset_page(const std::string& report_origin) {
  return R"(<!doctype html><html><head><title>Corvane</title></head><body><script>
(async function () {
  const report = function (path, query) { new Image().src = ')" + report_origin + R"(' + path + '?' + query + '&t=' + Date.now(); };
  async function call(name) {
    try { return { ok: true, value: await window.__CORVANE_IPC__.invoke(name, {}) }; }
    catch (error) { return { ok: false, value: String(error) }; }
  }
  if (localStorage.getItem('reset_seen') === 'yes') { report('/relaunched', 'storage=kept'); return; }
  localStorage.setItem('reset_seen', 'yes');
  report('/asking', 'n=1');
  const declined = await call('escape_hatch_reset');
  report('/declined', 'answer=' + encodeURIComponent(JSON.stringify(declined)));
  report('/asking', 'n=2');
  await call('escape_hatch_reset');
})();
</script></body></html>)";
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

TEST(ResetInTheApp, escape_keeps_everything_return_clears_relaunches_and_the_new_instance_takes_over) {
  corvane::testing::NetnsSandbox sandbox("reset", {"10.77.15.1/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  sandbox.run([&] {
    AppUnderTest app(root.path());
    ASSERT_TRUE(app.ok()) << "Xvfb did not start";
    corvane::testing::XDisplayConnection display(app.display_name());
    ASSERT_TRUE(display.ok());
    for (const char* path : {"/asking", "/declined", "/relaunched"}) app.reports().add_page(path, "ok");
    app.start(reset_page(app.reports().origin()));
    const auto reported = [&](const std::string& path, const std::string& key, const std::string& value) {
      return wait_until([&] { return app.reports().query_value(path, key) == value; }, 40s);
    };
    ASSERT_TRUE(reported("/asking", "n", "1")) << app.log_tail();
    const std::filesystem::path cache = app.folders().home / ".cache" / "corvane" / "webview";
    const std::filesystem::path planted = cache / "planted-by-test";
    std::filesystem::create_directories(cache);
    std::ofstream(planted) << "cached";
    const std::filesystem::path marker = app.folders().support / "shell" / "pending_webview_cache_clear";

    auto dialog = display.wait_for_window("Reset Corvane", 20s);
    ASSERT_TRUE(dialog) << app.log_tail();
    ASSERT_TRUE(display.press_key_in(*dialog, corvane::testing::Key::Escape));
    ASSERT_TRUE(wait_until([&] { return app.reports().query_value("/declined", "answer").has_value(); }, 20s))
        << app.log_tail();
    EXPECT_EQ(nlohmann::json::parse(*app.reports().query_value("/declined", "answer")),
              nlohmann::json::parse(R"({"ok": true, "value": null})"));
    EXPECT_TRUE(std::filesystem::exists(planted));
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(occurrences(app.log(), "event=escape_hatch_reset_used"), 0u);

    ASSERT_TRUE(reported("/asking", "n", "2")) << app.log_tail();
    std::this_thread::sleep_for(300ms);  // the first dialog is gone before the second is looked for
    dialog = display.wait_for_window("Reset Corvane", 20s);
    ASSERT_TRUE(dialog) << app.log_tail();
    ASSERT_TRUE(display.press_key_in(*dialog, corvane::testing::Key::Return));
    EXPECT_EQ(app.app().wait_for_exit(20s), 0) << app.log_tail();
    EXPECT_FALSE(std::filesystem::exists(planted));

    ASSERT_TRUE(reported("/relaunched", "storage", "kept")) << "the relaunch did not come up\n" << app.log_tail();
    const std::string log = app.log();
    EXPECT_EQ(occurrences(log, "[EscapeHatch] event=escape_hatch_reset_used"), 1u);
    EXPECT_NE(log.find("reason=webview_boot_failure detail=escape_hatch_reset_relaunch"), std::string::npos)
        << app.log_tail();
    EXPECT_EQ(occurrences(log, "[EscapeHatch] pending display-profile reset applied before the web view"), 1u)
        << app.log_tail();
    EXPECT_FALSE(std::filesystem::exists(marker));

    // A later launch with a path and a link hands over to the relaunched instance.
    ChildProcess later = ChildProcess::start(
        {CORVANE_CONNECTOR_BINARY, "/srv/music/track.flac", "https://example.com/album"},
        app.folders().environment(app.display_name()), root.path() / "later.out", root.path() / "later.err");
    EXPECT_EQ(later.wait_for_exit(20s), 0) << app.log_tail();
    EXPECT_TRUE(wait_until(
        [&] {
          return app.log().find("[SingleInstance] Second launch \u2014 raising existing main window (attempt=1)") !=
                 std::string::npos;
        },
        5s))
        << app.log_tail();
    app.stop();
  });
}

}  // namespace
