// The real corvane-connector's tray, driven by a StatusNotifier host on a private session bus
// the way a desktop panel drives it: the menu it publishes, Show Corvane from the menu and from
// a secondary activation, the log export with its notifications and file-manager reveal, and
// quitting.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/app_under_test.hpp"
#include "support/netns_sandbox.hpp"
#include "support/private_bus.hpp"

namespace {

using corvane::test_support::AppUnderTest;
using corvane::test_support::TempDir;
using corvane::test_support::wait_until;
using namespace std::chrono_literals;

// Reports every load of the page, counted across reloads.
std::string load_counting_page(const std::string& report_origin) {
  return R"(<!doctype html><html><head><title>Corvane</title></head><body><script>
const loads = Number(sessionStorage.getItem('loads') || '0') + 1;
sessionStorage.setItem('loads', String(loads));
new Image().src = ')" + report_origin + R"(/loaded?n=' + loads + '&t=' + Date.now();
</script></body></html>)";
}

std::vector<std::filesystem::path> zips_in(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    if (entry.path().extension() == ".zip") found.push_back(entry.path());
  }
  return found;
}

TEST(EscapeHatchesInTheApp, the_tray_menu_shows_reloads_exports_with_notifications_and_quits) {
  corvane::testing::NetnsSandbox sandbox("tray", {"10.77.13.1/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  sandbox.run([&] {
    corvane::testing::PrivateBus session_bus;
    ASSERT_TRUE(session_bus.ok()) << "dbus-daemon gave no address";
    corvane::testing::FakeDesktopBus desktop(
        FAKE_DESKTOP_BUS_BINARY, session_bus.address(),
        {"--role", "status_notifier", "--role", "notifications", "--role", "file_manager"});
    ASSERT_TRUE(desktop.ready());
    AppUnderTest app(root.path());
    ASSERT_TRUE(app.ok()) << "Xvfb did not start";
    const std::filesystem::path desktop_dir = app.folders().home / "Schreibtisch";
    std::filesystem::create_directories(app.folders().home / ".config");
    std::ofstream(app.folders().home / ".config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
    app.environment()["DBUS_SESSION_BUS_ADDRESS"] = session_bus.address();
    app.reports().add_page("/loaded", "loaded");
    app.start(load_counting_page(app.reports().origin()));
    const auto loads_reach = [&](const std::string& count) {
      return wait_until([&] { return app.reports().query_value("/loaded", "n") == count; }, 30s);
    };
    ASSERT_TRUE(loads_reach("1")) << app.log_tail();
    ASSERT_TRUE(desktop.wait_for_events("item_registered", 1, 10s)) << app.log_tail();
    EXPECT_NE(app.log().find("[EscapeHatch] tray installed id=corvane-escape-hatches"), std::string::npos);

    ASSERT_TRUE(desktop.command("status_notifier layout"));
    const nlohmann::json layout = desktop.events("layout").at(0);
    EXPECT_EQ(layout["id"], "corvane-escape-hatches");
    EXPECT_EQ(layout["title"], "Corvane");
    const nlohmann::json expected_entries = nlohmann::json::parse(R"([
      {"label": "Show Corvane", "type": "", "enabled": true},
      {"label": "", "type": "separator", "enabled": true},
      {"label": "Export Logs", "type": "", "enabled": true},
      {"label": "Reset\u2026", "type": "", "enabled": true},
      {"label": "", "type": "separator", "enabled": true},
      {"label": "Quit Corvane", "type": "", "enabled": true}])");
    EXPECT_EQ(layout["entries"], expected_entries);

    ASSERT_TRUE(desktop.command("status_notifier click Show Corvane"));
    EXPECT_TRUE(loads_reach("2")) << "Show Corvane did not reload the page\n" << app.log_tail();
    ASSERT_TRUE(desktop.command("status_notifier secondary_activate"));
    EXPECT_TRUE(loads_reach("3")) << "a secondary activation did not run Show Corvane\n" << app.log_tail();

    ASSERT_TRUE(desktop.command("status_notifier click Export Logs"));
    ASSERT_TRUE(desktop.wait_for_events("notify", 2, 30s)) << app.log_tail();
    ASSERT_TRUE(desktop.wait_for_events("show_items", 1, 10s)) << app.log_tail();
    const auto zips = zips_in(desktop_dir);
    ASSERT_EQ(zips.size(), 1u);
    const std::string zip_name = zips[0].filename().string();
    EXPECT_TRUE(std::regex_match(zip_name, std::regex(R"(corvane-diag-[0-9.]+-[0-9]{8}-[0-9]{6}\.zip)"))) << zip_name;
    const auto notes = desktop.events("notify");
    EXPECT_EQ(notes[0]["summary"], "Corvane Connector");
    EXPECT_EQ(notes[0]["body"], "Exporting Corvane logs\u2026");
    EXPECT_EQ(notes[1]["body"], "Corvane logs ready on Desktop: " + zip_name);
    const std::string shown = desktop.events("show_items").at(0)["uris"].at(0);
    EXPECT_TRUE(shown.starts_with("file://") && shown.ends_with("/Schreibtisch/" + zip_name)) << shown;

    const auto quit_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(desktop.command("status_notifier click Quit Corvane"));
    EXPECT_EQ(app.app().wait_for_exit(15s), 0) << app.log_tail();
    EXPECT_GE(std::chrono::steady_clock::now() - quit_at, 800ms);
    EXPECT_NE(app.log().find("reason=user_close_main_window detail=tray_quit"), std::string::npos) << app.log_tail();
  });
}

TEST(EscapeHatchesInTheApp, without_a_tray_host_start_up_goes_on_with_one_warning) {
  corvane::testing::NetnsSandbox sandbox("notray", {"10.77.14.1/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  sandbox.run([&] {
    corvane::testing::PrivateBus session_bus;
    ASSERT_TRUE(session_bus.ok()) << "dbus-daemon gave no address";
    AppUnderTest app(root.path());
    ASSERT_TRUE(app.ok()) << "Xvfb did not start";
    app.environment()["DBUS_SESSION_BUS_ADDRESS"] = session_bus.address();
    app.reports().add_page("/loaded", "loaded");
    app.start(load_counting_page(app.reports().origin()));
    ASSERT_TRUE(wait_until([&] { return app.reports().query_value("/loaded", "n") == "1"; }, 30s)) << app.log_tail();
    const std::string log = app.log();
    EXPECT_NE(log.find("[EscapeHatch] tray unavailable (menu still works): no status-notifier host"), std::string::npos)
        << app.log_tail();
    EXPECT_TRUE(app.app().running());
    app.stop();
  });
}

}  // namespace
