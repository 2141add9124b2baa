// The real corvane-connector on private session and system buses with a fake desktop: what the
// page asks of the operating system through its commands. The support log snippet and its
// argument checks, the log folder reveal through the file manager, two exports asked at once,
// and the page's stored preferences on disk and seeded back after a reload without replacing
// what the page holds.

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/app_under_test.hpp"
#include "support/netns_sandbox.hpp"
#include "support/private_bus.hpp"

namespace {

using corvane::test_support::AppUnderTest;
using corvane::test_support::TempDir;
using namespace std::chrono_literals;

// The first load asks the commands and stores preferences, then changes one itself, drops
// another and reloads; the second load reports what localStorage holds.
std::string os_commands_page(const std::string& report_origin) {
  return R"(<!doctype html><html><head><title>Corvane</title></head><body><script>
const report = function (path, value) {
  new Image().src = ')" + report_origin + R"(' + path + '?answers=' + encodeURIComponent(JSON.stringify(value)) + '&t=' + Date.now();
};
const ipc = window.__CORVANE_IPC__;
async function ask(name, args) {
  try { return { ok: await ipc.invoke(name, args || {}) }; } catch (error) { return { error: String(error) }; }
}
const loads = Number(sessionStorage.getItem('loads') || '0') + 1;
sessionStorage.setItem('loads', String(loads));
(async function () {
  if (loads === 1) {
    const answers = {};
    const snippet = await ask('read_support_log_snippet');
    answers.snippet_length = typeof snippet.ok === 'string' ? snippet.ok.length : -1;
    answers.snippet_zero = await ask('read_support_log_snippet', { maxBytes: 0 });
    answers.snippet_negative = await ask('read_support_log_snippet', { maxBytes: -1 });
    answers.snippet_fraction = await ask('read_support_log_snippet', { maxBytes: 1.5 });
    answers.reveal = await ask('reveal_logs_in_finder');
    answers.exports = await Promise.all([ask('export_logs_zip'), ask('export_logs_zip')]);
    answers.store = await ask('set_web_state_entries', { entries: { corvane_language: 'fr', corvane_start_tour: 'done' } });
    answers.refused = await ask('set_web_state_entry', { key: 'corvane_auth', value: 'x' });
    answers.stored = await ask('get_web_state_entries');
    report('/first', answers);
    localStorage.setItem('corvane_language', 'de');
    localStorage.removeItem('corvane_start_tour');
    setTimeout(function () { location.reload(); }, 300);
  } else {
    setTimeout(function () {
      report('/second', { language: localStorage.getItem('corvane_language'),
                          tour: localStorage.getItem('corvane_start_tour') });
    }, 1000);
  }
})();
</script></body></html>)";
}

TEST(WindowAndOsInTheApp, the_page_reads_the_log_reveals_it_exports_once_at_a_time_and_keeps_its_preferences) {
  corvane::testing::NetnsSandbox sandbox("windowos", {"10.77.46.1/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  sandbox.run([&] {
    corvane::testing::PrivateBus session_bus;
    corvane::testing::PrivateBus system_bus;
    ASSERT_TRUE(session_bus.ok() && system_bus.ok()) << "dbus-daemon gave no address";
    // An export waits for the answer to its notices: answered a second late, the first export
    // is still running when the page's second request comes, however busy the machine.
    corvane::testing::FakeDesktopBus desktop(
        FAKE_DESKTOP_BUS_BINARY, session_bus.address(),
        {"--role", "notifications", "--role", "file_manager", "--notify-reply-delay-ms", "1000"});
    ASSERT_TRUE(desktop.ready());
    AppUnderTest app(root.path());
    ASSERT_TRUE(app.ok()) << "Xvfb did not start";
    const std::filesystem::path desktop_dir = app.folders().home / "Desk";
    std::filesystem::create_directories(app.folders().home / ".config");
    std::ofstream(app.folders().home / ".config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Desk\"\n";
    app.environment()["DBUS_SESSION_BUS_ADDRESS"] = session_bus.address();
    app.environment()["DBUS_SYSTEM_BUS_ADDRESS"] = system_bus.address();
    app.reports().add_page("/first", "ok");
    app.reports().add_page("/second", "ok");
    app.start(os_commands_page(app.reports().origin()));

    const auto first = app.wait_report("/first", "answers", 90s);
    ASSERT_TRUE(first) << app.log_tail();
    const nlohmann::json answers = nlohmann::json::parse(*first);
    SCOPED_TRACE(answers.dump());
    EXPECT_GT(answers["snippet_length"].get<int>(), 0);
    EXPECT_LE(answers["snippet_length"].get<int>(), 120000);
    EXPECT_EQ(answers["snippet_zero"], nlohmann::json({{"ok", ""}}));
    for (const char* rejected : {"snippet_negative", "snippet_fraction"}) {
      EXPECT_TRUE(answers[rejected]["error"].get<std::string>().find(
                      "invalid args `maxBytes` for command `read_support_log_snippet`") != std::string::npos)
          << rejected;
    }

    EXPECT_EQ(answers["reveal"], nlohmann::json({{"ok", nullptr}}));
    ASSERT_TRUE(desktop.wait_for_events("show_items", 2, 30s)) << app.log_tail();
    const std::string revealed = desktop.events("show_items").at(0)["uris"].at(0);
    EXPECT_EQ(revealed, "file://" + app.folders().text_log().string());

    std::vector<std::string> paths;
    for (const auto& answer : answers["exports"]) paths.push_back(answer.value("ok", "error"));
    std::sort(paths.begin(), paths.end());
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0], "");
    EXPECT_EQ(std::filesystem::path(paths[1]).parent_path(), desktop_dir);
    EXPECT_TRUE(std::filesystem::exists(paths[1]));
    EXPECT_EQ(desktop.events("show_items").at(1)["uris"].at(0), "file://" + paths[1]);
    // The export's two notices and the refused one's.
    ASSERT_TRUE(desktop.wait_for_events("notify", 3, 30s)) << app.log_tail();
    std::vector<std::string> notices;
    for (const auto& note : desktop.events("notify")) notices.push_back(note["body"]);
    EXPECT_EQ(std::count(notices.begin(), notices.end(), "Export already in progress"), 1) << answers["exports"];

    EXPECT_EQ(answers["store"], nlohmann::json({{"ok", nullptr}}));
    EXPECT_EQ(answers["refused"]["error"], "forbidden key: corvane_auth");
    EXPECT_EQ(answers["stored"]["ok"], nlohmann::json({{"corvane_language", "fr"}, {"corvane_start_tour", "done"}}));
    struct stat info {};
    ASSERT_EQ(::stat((app.folders().support / "web_state.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const auto second = app.wait_report("/second", "answers", 30s);
    ASSERT_TRUE(second) << app.log_tail();
    EXPECT_EQ(nlohmann::json::parse(*second), nlohmann::json({{"language", "de"}, {"tour", "done"}}));
    app.stop();
  });
}

}  // namespace
