// The UI bundle shipped with the real corvane-connector, in its web view: the page tells what the
// connector knows (the players found, kept up to date as they appear; the music folders and the
// catalogue's track count; the sign-in held; why the hosted interface is not shown) and that it
// is no player. The test reads the page's text the way the other app tests read their pages: a
// line of script appended to the shipped page sends it to the test's own loopback server. A
// screenshot of the display is kept beside the test's build as its artefact.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "fixtures/audio_fixtures.hpp"
#include "peers/fake_renderer_process.hpp"
#include "support/app_under_test.hpp"
#include "support/netns_sandbox.hpp"
#include "support/short_playback_timings.hpp"

namespace {

using corvane::FakeRendererProcess;
using corvane::test_support::AppUnderTest;
using corvane::test_support::read_whole_file;
using corvane::test_support::TempDir;
using corvane::test_support::wait_until;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// Sends the text the page shows, twice a second, to `report_origin`/text.
std::string text_reporter(const std::string& report_origin) {
  return "<script>setInterval(function () { fetch('" + report_origin +
         "/text?t=' + encodeURIComponent(document.body.innerText)).catch(function () {}); }, 500);</script>";
}

// The shipped tree as the build packaged it, with the reporter appended to its page.
void copy_shipped_bundle_with_reporter(const stdfs::path& bundle, const std::string& report_origin) {
  stdfs::remove_all(bundle);
  stdfs::copy(CORVANE_SHIPPED_UI_BUNDLE_DIR, bundle, stdfs::copy_options::recursive);
  std::string page = read_whole_file(bundle / "index.html");
  const auto body_end = page.rfind("</body>");
  ASSERT_NE(body_end, std::string::npos) << page;
  page.insert(body_end, text_reporter(report_origin));
  std::ofstream(bundle / "index.html", std::ios::trunc) << page;
}

bool shows(const std::optional<std::string>& text, const std::vector<std::string>& pieces) {
  if (!text) return false;
  for (const std::string& piece : pieces) {
    if (text->find(piece) == std::string::npos) return false;
  }
  return true;
}

TEST(ShippedBundleInTheApp, tells_the_players_found_the_library_the_sign_in_and_why_the_hosted_interface_is_not_shown) {
  corvane::testing::NetnsSandbox sandbox("shipped", {"10.77.14.1/24", "10.77.14.2/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  sandbox.run([&] {
    AppUnderTest run(root.path());
    ASSERT_TRUE(run.ok()) << "Xvfb did not start";
    run.reports().add_page("/text", "ok");
    copy_shipped_bundle_with_reporter(run.folders().bundle, run.reports().origin());

    const stdfs::path music = root.path() / "music";
    stdfs::create_directories(music);
    corvane::fixtures::AudioSpec spec;
    spec.format = corvane::fixtures::AudioFormat::flac;
    ASSERT_TRUE(corvane::fixtures::make_audio_file(music / "one.flac", spec));
    ASSERT_TRUE(corvane::fixtures::make_audio_file(music / "two.flac", spec));
    const auto& support = run.folders().support;
    std::ofstream(support / "library_sources.json")
        << nlohmann::json{{"sources", {{{"id", "music"}, {"path", music.string()}, {"label", "Music"}}}}}.dump();
    const nlohmann::json sign_in{{"refresh_token", std::string(64, 'a')}, {"user_id", "user-1"}, {"email", "ada@example.com"}};
    ASSERT_TRUE(corvane::fs::write_file_atomic(support / "auth.json", sign_in.dump(), corvane::fs::FileMode::Private));
    corvane::test_support::short_playback::add_discovery_windows_to(run.environment());
    run.start_on_bundle();

    const auto text = [&] { return run.reports().query_value("/text", "t"); };
    // Before any player answers: the page says so, and what it is.
    const std::vector<std::string> before = {"Corvane Connector 11.0.326 (linux)",
                                             "It does not play music",
                                             "This start asked for the interface shipped with the connector "
                                             "(CORVANE_UI_BUNDLE=local), so the hosted Corvane web interface is not loaded.",
                                             "No players found yet.",
                                             "1 music folder:", music.string(),
                                             "Signed in as ada@example.com."};
    ASSERT_TRUE(wait_until([&] { return shows(text(), before) || !run.app().running(); }, 60s))
        << text().value_or("(no text reported)") << "\n" << run.log_tail();

    // A player that answers later reaches the page by the renderer events alone.
    FakeRendererProcess kitchen({"--bind", "10.77.14.2", "--name", "Kitchen", "--udn", "shipped-kitchen",
                                 "--notify-interval", "1"});
    ASSERT_FALSE(kitchen.location().empty());
    const std::vector<std::string> after = {"1 player found:", "Kitchen", "2 tracks in the catalogue.",
                                            "Signed in as ada@example.com."};
    const bool updated = wait_until([&] { return shows(text(), after) || !run.app().running(); }, 60s);

    const stdfs::path artefacts = CORVANE_TEST_ARTIFACT_DIR;
    stdfs::create_directories(artefacts);
    // Taken under a name of this run's own, then put in place whole: runs side by side on one
    // build share the artefacts folder.
    const stdfs::path screenshot = artefacts / ("shipped_bundle." + std::to_string(::getpid()) + ".png");
    EXPECT_TRUE(corvane::fixtures::run_quietly({"ffmpeg", "-y", "-loglevel", "error", "-f", "x11grab", "-i",
                                                run.display_name(), "-frames:v", "1", screenshot.string()}));
    EXPECT_GT(stdfs::exists(screenshot) ? stdfs::file_size(screenshot) : 0u, 0u);
    std::error_code renamed;
    stdfs::rename(screenshot, artefacts / "shipped_bundle.png", renamed);

    EXPECT_TRUE(updated) << text().value_or("(no text reported)") << "\n" << run.log_tail();
  });
}

}  // namespace
