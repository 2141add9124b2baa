// The real corvane-connector's front-end freshness against the fake cloud's release manifest,
// whose entry script differs from the one the page reports. A hosted shell page that opted in
// is covered by the updating overlay, hears "shell:updating" and is relaunched exactly once;
// later mismatches stop at the per-run cap. The on-disk bundle in local mode keeps its pin and
// is never reloaded.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "peers/fake_cloud_process.hpp"
#include "support/app_under_test.hpp"
#include "support/netns_sandbox.hpp"
#include "support/ui_bundle_pin.hpp"

namespace {

namespace fsys = std::filesystem;
using corvane::FakeCloudProcess;
using corvane::test_support::AppUnderTest;
using corvane::test_support::PageServer;
using corvane::test_support::TempDir;
using corvane::test_support::wait_until;
using namespace std::chrono_literals;

// The hosted shell: an origin on the allow list, served from loopback inside the sandbox.
constexpr std::uint16_t kShellPort = 80;
constexpr const char* kShellOrigin = "http://corvane-app.localhost";
constexpr const char* kAnnouncedEntry = "index-new1.js";

void write_text(const fsys::path& file, const std::string& text) {
  fsys::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// The published tree whose entry script the release manifest announces.
void write_published_tree(const fsys::path& tree) {
  write_text(tree / "index.html", "<!doctype html><html><body>published</body></html>");
  write_text(tree / "assets" / kAnnouncedEntry, "console.log('published');");
  corvane::testing::write_bundle_pin(tree, "fedcba9876543210fedcba9876543210fedcba98");
}

// A page that opts in to automatic reloads, reports `entry` as its bundle, and tells
// `report_origin` each "shell:updating" it hears and whether the overlay covered it by then.
std::string opted_in_page(const std::string& report_origin, const std::string& entry) {
  return R"(<!doctype html><html><head><script>
localStorage.setItem('corvane_frontend_auto_reload', '1');
var ipc = window.__CORVANE_IPC__;
if (ipc) {
  ipc.listen('shell:updating', function (e) {
    var overlay = document.getElementById('corvane-shell-updating-overlay');
    fetch(')" + report_origin + R"(/updating?payload=' + encodeURIComponent(JSON.stringify(e.payload)) +
          '&overlay=' + encodeURIComponent(overlay ? overlay.textContent : ''));
  });
  ipc.invoke('webview_report_bundle_sha', {url: location.href, sha: 'a1b2c3d', bundleHash: 'assets/)" + entry + R"('});
}
fetch(')" + report_origin + R"(/loaded?ipc=' + (ipc ? '1' : '0'));
</script></head><body>shell</body></html>)";
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// Starts the fake cloud's release host on the published tree and points the app at it, with
// short poll and debounce times.
void use_release_host(AppUnderTest& run, const FakeCloudProcess& cloud) {
  run.environment()["CORVANE_RELEASE_ORIGIN"] = cloud.origin("release");
  run.environment()["CORVANE_UI_PIN_KEY"] = cloud.pin_key();
  run.environment()["SSL_CERT_FILE"] = cloud.ca_file();
  run.environment()["CORVANE_FRESHNESS_POLL_MS"] = "1500";
  run.environment()["CORVANE_FRESHNESS_DEBOUNCE_MS"] = "2000";
}

const std::string kReloadedLine = R"("action":"reloaded","auto_reload_enabled":true,"detail":"frontend_stale")";

TEST(FrontendFreshnessInTheApp, stale_hosted_page_gets_the_overlay_the_event_and_exactly_one_relaunch) {
  corvane::testing::NetnsSandbox sandbox("freshhost", {});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  sandbox.run([&] {
    write_published_tree(root.path() / "published");
    FakeCloudProcess cloud({"--release", "127.0.0.7", "--release-tree", (root.path() / "published").string()});
    ASSERT_TRUE(cloud.ready()) << cloud.ready_line();
    PageServer shell(kShellPort);
    ASSERT_EQ(shell.port(), kShellPort);
    shell.add_page("/", opted_in_page(kShellOrigin, "index-old1.js"));
    shell.add_page("/loaded", "ok");
    shell.add_page("/updating", "ok");
    AppUnderTest run(root.path());
    ASSERT_TRUE(run.ok()) << "Xvfb did not start";
    use_release_host(run, cloud);
    run.environment()["CORVANE_UI_BUNDLE"] = "";
    run.environment()["CORVANE_VERIFY_CLOUD_SHELL"] = kShellOrigin;
    run.start_on_bundle();

    ASSERT_TRUE(wait_until([&] { return shell.query_value("/loaded", "ipc").has_value(); }, 60s)) << run.log_tail();
    EXPECT_EQ(shell.query_value("/loaded", "ipc"), "1") << "the shell origin gets the IPC";
    ASSERT_TRUE(wait_until([&] { return run.log().find(kReloadedLine) != std::string::npos; }, 60s)) << run.log_tail();
    // After the relaunch the page loads again and every later mismatch stops at the cap.
    ASSERT_TRUE(wait_until(
        [&] {
          const std::string log = run.log();
          const auto reloaded = log.find(kReloadedLine);
          return count_of(log.substr(reloaded), R"("detail":"session_reload_cap")") >= 3;
        },
        30s))
        << run.log_tail();

    const std::string log = run.log();
    EXPECT_EQ(count_of(log, R"("detail":"frontend_stale")"), 1u) << run.log_tail();
    EXPECT_EQ(shell.request_count("/"), 2u);
    EXPECT_EQ(shell.request_count("/updating"), 1u);
    const auto payload = shell.query_value("/updating", "payload");
    ASSERT_TRUE(payload);
    EXPECT_EQ(nlohmann::json::parse(*payload),
              (nlohmann::json{{"reason", "frontend_stale"}, {"manifest_bundle_hash", kAnnouncedEntry}}));
    EXPECT_EQ(shell.query_value("/updating", "overlay"), "Updating Corvane\u2026Your music keeps playing.");
    // The confirmation and the debounce came before the reload.
    const auto reloaded = log.find(kReloadedLine);
    EXPECT_LT(log.find(R"("detail":"awaiting_confirmation")"), reloaded);
    EXPECT_LT(log.find(R"("detail":"action_debounce")"), reloaded);
    // The relaunch is attributed to the freshness reload.
    EXPECT_NE(log.find("[webview] reload cause=frontend_stale count=2 this session detail=index-new1.js"), std::string::npos)
        << run.log_tail();
  });
}

TEST(FrontendFreshnessInTheApp, local_bundle_keeps_its_pin_through_confirmed_mismatches_and_never_reloads) {
  corvane::testing::NetnsSandbox sandbox("freshlocal", {});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  sandbox.run([&] {
    write_published_tree(root.path() / "published");
    FakeCloudProcess cloud({"--release", "127.0.0.7", "--release-tree", (root.path() / "published").string()});
    ASSERT_TRUE(cloud.ready()) << cloud.ready_line();
    AppUnderTest run(root.path());
    ASSERT_TRUE(run.ok()) << "Xvfb did not start";
    use_release_host(run, cloud);
    run.reports().add_page("/loaded", "ok");
    run.reports().add_page("/updating", "ok");
    run.start(opted_in_page(run.reports().origin(), "index-test.js"));

    ASSERT_TRUE(wait_until(
        [&] { return count_of(run.log(), R"("detail":"local_bundle_pin_holds")") >= 2; }, 60s))
        << run.log_tail();
    const std::string log = run.log();
    EXPECT_EQ(log.find(R"("action":"reloaded")"), std::string::npos) << run.log_tail();
    EXPECT_EQ(log.find(R"("detail":"session_reload_cap")"), std::string::npos) << "a held pin counts no reload";
    EXPECT_EQ(run.reports().request_count("/loaded"), 1u);
    EXPECT_EQ(run.reports().request_count("/updating"), 0u);
  });
}

}  // namespace
