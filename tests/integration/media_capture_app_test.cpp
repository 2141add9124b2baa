// Capture requests of pages in the real corvane-connector, on WebKit's mock devices: the
// microphone is denied until the interface reports the user's consent, then granted; a camera
// and pages of other origins are always denied.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "support/app_under_test.hpp"
#include "support/netns_sandbox.hpp"

namespace {

using corvane::test_support::AppUnderTest;
using corvane::test_support::TempDir;
using namespace std::chrono_literals;

constexpr const char* kCaptureScript = R"(
async function capture(constraints) {
  try {
    const stream = await navigator.mediaDevices.getUserMedia(constraints);
    stream.getTracks().forEach(function (track) { track.stop(); });
    return 'granted';
  } catch (error) { return 'denied:' + error.name; }
}
)";

std::string shell_page(const std::string& report_origin) {
  return std::string(R"(<!doctype html><html><head><title>Corvane</title></head><body><script>)") + kCaptureScript +
         R"(
(async function () {
  const answers = {};
  answers.before_consent = await capture({ audio: true });
  try { answers.consent = await window.__CORVANE_IPC__.invoke('enable_microphone_after_consent', {}); }
  catch (error) { answers.consent = 'failed: ' + String(error); }
  answers.audio = await capture({ audio: true });
  answers.video = await capture({ video: true });
  answers.audio_and_video = await capture({ audio: true, video: true });
  new Image().src = ')" + report_origin + R"(/shell?answers=' + encodeURIComponent(JSON.stringify(answers));
  setTimeout(function () { location.href = ')" + report_origin + R"(/other'; }, 300);
})();
</script></body></html>)";
}

std::string other_origin_page() {
  return std::string(R"(<!doctype html><html><body><script>)") + kCaptureScript + R"(
capture({ audio: true }).then(function (answer) { new Image().src = '/other-report?audio=' + answer; });
</script></body></html>)";
}

TEST(MediaCaptureInTheApp, the_microphone_waits_for_consent_and_nothing_else_is_ever_granted) {
  corvane::testing::NetnsSandbox sandbox("capture", {"10.77.17.1/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  sandbox.run([&] {
    AppUnderTest app(root.path());
    ASSERT_TRUE(app.ok()) << "Xvfb did not start";
    app.environment()["CORVANE_WEBVIEW_MOCK_CAPTURE"] = "1";
    app.reports().add_page("/shell", "ok");
    app.reports().add_page("/other", other_origin_page());
    app.reports().add_page("/other-report", "ok");
    app.start(shell_page(app.reports().origin()));
    const auto reported = app.wait_report("/shell", "answers", 60s);
    ASSERT_TRUE(reported) << app.log_tail();
    const nlohmann::json answers = nlohmann::json::parse(*reported);
    SCOPED_TRACE(answers.dump());
    EXPECT_EQ(answers["before_consent"], "denied:NotAllowedError");
    EXPECT_TRUE(answers["consent"].is_null());
    EXPECT_EQ(answers["audio"], "granted");
    EXPECT_EQ(answers["video"], "denied:NotAllowedError");
    EXPECT_EQ(answers["audio_and_video"], "denied:NotAllowedError");
    const auto other = app.wait_report("/other-report", "audio", 30s);
    ASSERT_TRUE(other) << app.log_tail();
    EXPECT_EQ(*other, "denied:NotAllowedError");
    EXPECT_NE(app.log().find("[Mic] User consented \u2014 microphone capture enabled"), std::string::npos);
    app.stop();
  });
}

}  // namespace
