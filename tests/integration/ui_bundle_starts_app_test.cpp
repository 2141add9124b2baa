// Three real starts of corvane-connector against the fake cloud's release host: the first
// serves the shipped bundle and, once it painted, puts the newer signed pin's tree in `live`
// for the next start; the second serves it and settles it with its paint; the third finds
// nothing pending and stays on that pin. A pin published while `live` is in use goes to
// live.next and is promoted by the start after. A published tree that never paints is rolled
// back, in process or by the start after one killed before its paint, and never fetched again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "common/time.hpp"
#include "diagnostics/log_line_time.hpp"
#include "peers/fake_cloud_process.hpp"
#include "support/app_under_test.hpp"
#include "support/netns_sandbox.hpp"
#include "support/ui_bundle_pin.hpp"
#include "ui_bundle/bundle_tree.hpp"
#include "ui_bundle/channel_state.hpp"
#include "ui_bundle/ui_pin.hpp"

namespace {

namespace fsys = std::filesystem;
using corvane::FakeCloudProcess;
using corvane::test_support::AppUnderTest;
using corvane::test_support::TempDir;
using corvane::test_support::wait_until;
using namespace std::chrono_literals;

constexpr const char* kPublishedSha = "fedcba9876543210fedcba9876543210fedcba98";
constexpr const char* kNewerSha = "00112233445566778899aabbccddeeff00112233";

void write_text(const fsys::path& file, const std::string& text) {
  fsys::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// The release date of the `step`th (1 or 2) of two builds published since the shipped one was
// made: after the shipped bundle's date and before now, since a pin dated after this computer's
// clock is refused.
std::string published_since_shipped(const corvane::ui_bundle_update::UiPin& shipped, int step) {
  const auto shipped_at = corvane::diagnostics_export::rfc3339_unix_seconds(shipped.released_at.value_or(""));
  if (!shipped_at) throw std::runtime_error("the shipped bundle's pin carries no release date");
  const std::int64_t now = corvane::time::unix_seconds(corvane::time::system_clock().now_system());
  return corvane::time::rfc3339_utc_seconds(
      corvane::time::SystemTime{std::chrono::seconds(*shipped_at + (now - *shipped_at) * step / 3)});
}

// The published build: a page whose entry script carries its commit id.
void write_published_tree(const fsys::path& tree, const std::string& sha, const std::string& entry,
                          const std::string& released_at) {
  fsys::remove_all(tree);
  write_text(tree / "index.html", "<!doctype html><html><head><title>published</title></head><body>"
                                  "<script type=\"module\" src=\"/assets/" + entry + "\"></script></body></html>");
  write_text(tree / "assets" / entry, "console.log('build " + sha + "');");
  corvane::testing::write_bundle_pin(tree, sha, released_at);
}

// A loopback listener that takes connections and never answers.
class SilentServer {
 public:
  SilentServer() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(socket_, 16) != 0) return;
    socklen_t length = sizeof address;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() { ::close(socket_); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  bool ok() const { return port_ != 0; }

 private:
  int socket_;
  unsigned short port_ = 0;
};

// A published build that passes every check but never paints: its page waits for a script
// that never arrives.
void write_never_painting_tree(const fsys::path& tree, const std::string& sha, const std::string& never_url,
                               const std::string& released_at) {
  fsys::remove_all(tree);
  write_text(tree / "index.html", "<!doctype html><html><head><script src=\"" + never_url +
                                      "\"></script></head><body>"
                                      "<script type=\"module\" src=\"/assets/index-dark1.js\"></script></body></html>");
  write_text(tree / "assets" / "index-dark1.js", "console.log('build " + sha + "');");
  corvane::testing::write_bundle_pin(tree, sha, released_at);
}

TEST(UiBundleStartsInTheApp, shipped_then_the_installed_pin_served_and_settled_then_nothing_pending) {
  corvane::testing::NetnsSandbox sandbox("threestart", {});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  const auto shipped = corvane::ui_bundle_update::read_pin_file(fsys::path(CORVANE_CONNECTOR_BINARY).parent_path() / "ui-bundle");
  ASSERT_TRUE(shipped) << "the shipped bundle lies beside the app";
  ASSERT_NE(shipped->git_sha, kPublishedSha);

  sandbox.run([&] {
    write_published_tree(root.path() / "published", kPublishedSha, "index-pub42.js", published_since_shipped(*shipped, 1));
    FakeCloudProcess cloud({"--release", "127.0.0.7", "--release-tree", (root.path() / "published").string()});
    ASSERT_TRUE(cloud.ready()) << cloud.ready_line();
    AppUnderTest run(root.path());
    ASSERT_TRUE(run.ok()) << "Xvfb did not start";
    // No named bundle folder: the app chooses between its `live` tree and the shipped one.
    run.environment()["CORVANE_UI_BUNDLE_DIR"] = "";
    run.environment()["CORVANE_RELEASE_ORIGIN"] = cloud.origin("release");
    run.environment()["CORVANE_UI_PIN_KEY"] = cloud.pin_key();
    run.environment()["SSL_CERT_FILE"] = cloud.ca_file();
    const corvane::ui_bundle_update::ChannelPaths channel(run.folders().support);

    // The text log of one start: what the file gained since `mark`.
    const auto since = [&](std::size_t mark) {
      const std::string text = run.log();
      return text.size() >= mark ? text.substr(mark) : text;
    };
    const auto loaded = [](const std::string& sha) {
      return "[WebView] loaded url=corvane-app://localhost/app web_bundle_sha=" + sha;
    };

    // Start 1: the shipped page paints; then the pin check installs the published pin, unused
    // until the next start.
    run.start_on_bundle("run1");
    ASSERT_TRUE(wait_until([&] { return since(0).find("[UiBundle] ui_bundle_updated") != std::string::npos; }, 60s))
        << run.log_tail();
    std::string log = since(0);
    EXPECT_NE(log.find(loaded(shipped->git_sha)), std::string::npos) << run.log_tail();
    EXPECT_LT(log.find(loaded(shipped->git_sha)), log.find("[UiBundle] ui_bundle_updated"));
    EXPECT_NE(log.find("\"applies_on\":\"next_boot\""), std::string::npos) << run.log_tail();
    const auto installed = corvane::ui_bundle_update::read_pin_file(channel.live());
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->git_sha, kPublishedSha);
    EXPECT_FALSE(fsys::exists(channel.live_next()));
    EXPECT_TRUE(corvane::ui_bundle_update::read_state(run.folders().support).awaiting_first_paint);
    run.stop();

    // Start 2: `live` is served, and its paint settles it.
    std::size_t mark = run.log().size();
    run.start_on_bundle("run2");
    ASSERT_TRUE(wait_until(
        [&] {
          return since(mark).find("[UiBundle] ui_bundle_pin_check already on this pin") != std::string::npos &&
                 !corvane::ui_bundle_update::read_state(run.folders().support).awaiting_first_paint;
        },
        60s))
        << since(mark);
    log = since(mark);
    EXPECT_NE(log.find(loaded(kPublishedSha)), std::string::npos) << log;
    EXPECT_EQ(log.find("ui_bundle_rollback"), std::string::npos) << log;
    EXPECT_FALSE(fsys::exists(channel.live_next()));
    const auto served = corvane::ui_bundle_update::read_pin_file(channel.live());
    ASSERT_TRUE(served);
    EXPECT_EQ(served->git_sha, kPublishedSha);
    const auto settled = corvane::ui_bundle_update::read_state(run.folders().support);
    EXPECT_EQ(settled.live_git_sha, kPublishedSha);
    EXPECT_FALSE(settled.live_boot_attempted);
    EXPECT_FALSE(settled.rollback);
    const auto live_digest = corvane::ui_bundle_update::tree_sha256(channel.live());
    ASSERT_TRUE(live_digest);
    run.stop();

    // Start 3: nothing pending; the same tree serves and stays.
    mark = run.log().size();
    run.start_on_bundle("run3");
    ASSERT_TRUE(wait_until(
        [&] { return since(mark).find("[UiBundle] ui_bundle_pin_check already on this pin") != std::string::npos; },
        60s))
        << since(mark);
    log = since(mark);
    EXPECT_NE(log.find(loaded(kPublishedSha)), std::string::npos) << log;
    EXPECT_EQ(log.find("ui_bundle_updated"), std::string::npos) << log;
    EXPECT_EQ(log.find("ui_bundle_rollback"), std::string::npos) << log;
    EXPECT_FALSE(fsys::exists(channel.live_next()));
    EXPECT_EQ(corvane::ui_bundle_update::read_state(run.folders().support), settled);
    EXPECT_EQ(corvane::ui_bundle_update::tree_sha256(channel.live())->tree_sha256, live_digest->tree_sha256);
    run.stop();

    // Start 4: a newer pin published while `live` serves is staged in live.next.
    write_published_tree(root.path() / "published", kNewerSha, "index-pub43.js", published_since_shipped(*shipped, 2));
    mark = run.log().size();
    run.start_on_bundle("run4");
    ASSERT_TRUE(wait_until([&] { return since(mark).find("[UiBundle] ui_bundle_updated") != std::string::npos; }, 60s))
        << since(mark);
    log = since(mark);
    EXPECT_NE(log.find(loaded(kPublishedSha)), std::string::npos) << log;
    EXPECT_NE(log.find("\"applies_on\":\"next_boot_via_live.next\""), std::string::npos) << log;
    const auto staged = corvane::ui_bundle_update::read_pin_file(channel.live_next());
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->git_sha, kNewerSha);
    EXPECT_EQ(corvane::ui_bundle_update::tree_sha256(channel.live())->tree_sha256, live_digest->tree_sha256);
    run.stop();

    // Start 5: live.next is promoted into `live`, served and settled.
    mark = run.log().size();
    run.start_on_bundle("run5");
    ASSERT_TRUE(wait_until(
        [&] {
          return since(mark).find("[UiBundle] ui_bundle_pin_check already on this pin") != std::string::npos &&
                 !corvane::ui_bundle_update::read_state(run.folders().support).awaiting_first_paint;
        },
        60s))
        << since(mark);
    log = since(mark);
    EXPECT_NE(log.find(loaded(kNewerSha)), std::string::npos) << log;
    EXPECT_EQ(log.find("ui_bundle_rollback"), std::string::npos) << log;
    EXPECT_FALSE(fsys::exists(channel.live_next()));
    EXPECT_FALSE(fsys::exists(channel.live_backup()));
    EXPECT_EQ(corvane::ui_bundle_update::read_pin_file(channel.live())->git_sha, kNewerSha);
    EXPECT_EQ(corvane::ui_bundle_update::read_state(run.folders().support).live_git_sha, kNewerSha);
    EXPECT_TRUE(run.app().running());
  });
}

// One start installs the never-painting build; the next serves it, and either its failed
// paint rolls it back in process (the shipped page then paints) or, killed before the paint
// deadline, the start after it rolls it back. Either way `live` is gone and the rolled-back pin
// is asked for again but its tree is never downloaded again.
TEST(UiBundleStartsInTheApp, a_published_tree_that_never_paints_is_rolled_back_and_never_fetched_again) {
  corvane::testing::NetnsSandbox sandbox("rollback", {});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  const auto shipped = corvane::ui_bundle_update::read_pin_file(fsys::path(CORVANE_CONNECTOR_BINARY).parent_path() / "ui-bundle");
  ASSERT_TRUE(shipped) << "the shipped bundle lies beside the app";

  for (const bool killed_before_paint : {false, true}) {
    SCOPED_TRACE(killed_before_paint ? "killed before the paint" : "rolled back in process");
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    sandbox.run([&] {
      const SilentServer never;
      ASSERT_TRUE(never.ok());
      write_never_painting_tree(root.path() / "published", kPublishedSha, never.url("/never.js"),
                                published_since_shipped(*shipped, 1));
      FakeCloudProcess cloud({"--release", "127.0.0.7", "--release-tree", (root.path() / "published").string()});
      ASSERT_TRUE(cloud.ready()) << cloud.ready_line();
      AppUnderTest run(root.path());
      ASSERT_TRUE(run.ok()) << "Xvfb did not start";
      run.environment()["CORVANE_UI_BUNDLE_DIR"] = "";
      run.environment()["CORVANE_RELEASE_ORIGIN"] = cloud.origin("release");
      run.environment()["CORVANE_UI_PIN_KEY"] = cloud.pin_key();
      run.environment()["SSL_CERT_FILE"] = cloud.ca_file();
      run.environment()["CORVANE_BOOT_PAINT_DEADLINE_MS"] = "3000";
      run.environment()["CORVANE_CLOUD_SHELL_PAINT_DEADLINE_MS"] = "3000";
      const corvane::ui_bundle_update::ChannelPaths channel(run.folders().support);
      const auto since = [&](std::size_t mark) {
        const std::string text = run.log();
        return text.size() >= mark ? text.substr(mark) : text;
      };
      const auto shipped_loaded = "[WebView] loaded url=corvane-app://localhost/app web_bundle_sha=" + shipped->git_sha;

      // Start 1: shipped paints, the published build is installed in `live`.
      run.start_on_bundle("run1");
      ASSERT_TRUE(wait_until([&] { return since(0).find("[UiBundle] ui_bundle_updated") != std::string::npos; }, 60s))
          << run.log_tail();
      ASSERT_EQ(corvane::ui_bundle_update::read_pin_file(channel.live())->git_sha, kPublishedSha);
      run.stop();
      const std::size_t downloads = cloud.events("request").size();

      // Start 2 serves `live`.
      std::size_t mark = run.log().size();
      run.start_on_bundle("run2");
      if (killed_before_paint) {
        ASSERT_TRUE(wait_until(
            [&] {
              return since(mark).find("[WebView] launch url=") != std::string::npos &&
                     corvane::ui_bundle_update::read_state(run.folders().support).live_boot_attempted;
            },
            60s))
            << since(mark);
        run.stop();
        EXPECT_EQ(since(mark).find("ui_bundle_rollback"), std::string::npos) << since(mark);
        EXPECT_TRUE(fsys::exists(channel.live()));
        // Start 3 finds the unpainted start and rolls back before serving.
        mark = run.log().size();
        run.start_on_bundle("run3");
      }
      ASSERT_TRUE(wait_until(
          [&] {
            const std::string log = since(mark);
            return log.find("rolled_back_pin") != std::string::npos && log.find(shipped_loaded) != std::string::npos;
          },
          60s))
          << since(mark);
      const std::string log = since(mark);
      EXPECT_NE(log.find("ui_bundle_rollback"), std::string::npos) << log;
      if (!killed_before_paint) {
        EXPECT_NE(log.find("[WebViewBoot] in-process retry n=1 rollback=true"), std::string::npos) << log;
        EXPECT_LT(log.find("ui_bundle_rollback"), log.find(shipped_loaded)) << log;
      }
      EXPECT_TRUE(wait_until([&] { return since(mark).find("[WebViewBoot] boot healthy") != std::string::npos; }, 20s))
          << since(mark);
      EXPECT_EQ(since(mark).find("boot_failure_dialog_shown"), std::string::npos);
      EXPECT_FALSE(fsys::exists(channel.live()));
      EXPECT_FALSE(fsys::exists(channel.live_next()));
      const auto state = corvane::ui_bundle_update::read_state(run.folders().support);
      EXPECT_EQ(state.live_git_sha, std::nullopt);
      EXPECT_FALSE(state.awaiting_first_paint || state.live_boot_attempted || state.rollback);
      // Since the install only the pin and the release manifest were asked for: none of the
      // tree's files.
      const auto requests = cloud.events("request");
      std::size_t pins = 0;
      for (std::size_t i = downloads; i < requests.size(); ++i) {
        const std::string path = requests[i]["path"];
        pins += path == "/ui-pin" ? 1 : 0;
        EXPECT_TRUE(path == "/ui-pin" || path.starts_with("/current")) << path;
      }
      EXPECT_GE(pins, 1u);
      EXPECT_TRUE(run.app().running());
      run.stop();
    });
  }
}

// A window whose page never paints still gets the published build: the check runs once the
// wait for the paint has run out.
TEST(UiBundleStartsInTheApp, a_page_that_never_paints_still_has_the_published_pin_installed) {
  corvane::testing::NetnsSandbox sandbox("nopaint", {});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  const auto shipped = corvane::ui_bundle_update::read_pin_file(fsys::path(CORVANE_CONNECTOR_BINARY).parent_path() / "ui-bundle");
  ASSERT_TRUE(shipped) << "the shipped bundle lies beside the app";
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  sandbox.run([&] {
    const SilentServer never;
    ASSERT_TRUE(never.ok());
    write_never_painting_tree(root.path() / "served", kNewerSha, never.url("/never.js"), published_since_shipped(*shipped, 1));
    write_published_tree(root.path() / "published", kPublishedSha, "index-pub42.js", published_since_shipped(*shipped, 2));
    FakeCloudProcess cloud({"--release", "127.0.0.7", "--release-tree", (root.path() / "published").string()});
    ASSERT_TRUE(cloud.ready()) << cloud.ready_line();
    AppUnderTest run(root.path());
    ASSERT_TRUE(run.ok()) << "Xvfb did not start";
    run.environment()["CORVANE_UI_BUNDLE_DIR"] = (root.path() / "served").string();
    run.environment()["CORVANE_RELEASE_ORIGIN"] = cloud.origin("release");
    run.environment()["CORVANE_UI_PIN_KEY"] = cloud.pin_key();
    run.environment()["SSL_CERT_FILE"] = cloud.ca_file();
    // The boot watchdog stays out of the way: nothing but the paint wait's limit moves the check.
    run.environment()["CORVANE_BOOT_PAINT_DEADLINE_MS"] = "120000";
    const corvane::ui_bundle_update::ChannelPaths channel(run.folders().support);

    run.start_on_bundle("run1");
    ASSERT_TRUE(wait_until([&] { return run.log().find("[UiBundle] ui_bundle_updated") != std::string::npos; }, 60s))
        << run.log_tail();
    const std::string log = run.log();
    EXPECT_NE(log.find("webview_paint wait timed out"), std::string::npos) << log;
    EXPECT_EQ(log.find("[WebView] loaded url="), std::string::npos) << log;
    EXPECT_NE(log.find("\"applies_on\":\"next_boot\""), std::string::npos) << log;
    EXPECT_EQ(corvane::ui_bundle_update::read_pin_file(channel.live())->git_sha, kPublishedSha);
    run.stop();
  });
}

}  // namespace
