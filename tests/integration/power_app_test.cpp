// The real corvane-connector keeps the system from idling into sleep while its page reports
// playback, through a logind idle inhibitor on the system bus, and drops the catalogue's read
// connections when the system wakes.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "support/app_under_test.hpp"
#include "support/netns_sandbox.hpp"
#include "support/private_bus.hpp"

namespace {

using corvane::test_support::AppUnderTest;
using corvane::test_support::TempDir;
using corvane::test_support::wait_until;
using namespace std::chrono_literals;

// One hold left to expire, a second one ended at once by set_playback_active false, and a call
// without its "active": each answer with the page's Unix time after it.
std::string power_page(const std::string& report_origin) {
  return R"(<!doctype html><html><head><title>Corvane</title></head><body><script>
(async function () {
  const sleep = function (ms) { return new Promise(function (done) { setTimeout(done, ms); }); };
  async function call(name, args) {
    try { const value = await window.__CORVANE_IPC__.invoke(name, args); return { ok: true, value: value, at: Date.now() }; }
    catch (error) { return { ok: false, value: String(error), at: Date.now() }; }
  }
  const answers = {};
  answers.first_hold = await call('hold_awake', {});
  await sleep(8000);
  answers.second_hold = await call('hold_awake', {});
  await sleep(1500);
  answers.inactive = await call('set_playback_active', { active: false });
  answers.no_active = await call('set_playback_active', {});
  await sleep(1500);
  location.href = ')" + report_origin + R"(/report?answers=' + encodeURIComponent(JSON.stringify(answers));
})();
</script></body></html>)";
}

std::size_t occurrences_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

TEST(PowerInTheApp, page_playback_holds_an_idle_inhibitor_that_expires_or_ends_and_a_wake_resets_reads) {
  corvane::testing::NetnsSandbox sandbox("power", {"10.77.12.1/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  sandbox.run([&] {
    corvane::testing::PrivateBus system_bus;
    ASSERT_TRUE(system_bus.ok()) << "dbus-daemon gave no address";
    corvane::testing::FakeDesktopBus logind(FAKE_DESKTOP_BUS_BINARY, system_bus.address(), {"--role", "logind"});
    ASSERT_TRUE(logind.ready());
    AppUnderTest app(root.path());
    ASSERT_TRUE(app.ok()) << "Xvfb did not start";
    app.reports().add_page("/report", "<!doctype html><html><body>reported</body></html>");
    app.environment()["DBUS_SYSTEM_BUS_ADDRESS"] = system_bus.address();
    app.start(power_page(app.reports().origin()));
    const auto reported = app.wait_report("/report", "answers", 90s);
    ASSERT_TRUE(reported) << app.log_tail();
    const nlohmann::json answers = nlohmann::json::parse(*reported);
    SCOPED_TRACE(answers.dump());
    ASSERT_TRUE(answers["first_hold"]["ok"]);
    ASSERT_TRUE(answers["second_hold"]["ok"]);
    ASSERT_TRUE(answers["inactive"]["ok"]);
    EXPECT_FALSE(answers["no_active"]["ok"]);

    const auto inhibits = logind.events("inhibit");
    const auto closes = logind.events("inhibitor_closed");
    ASSERT_EQ(inhibits.size(), 2u) << app.log_tail();
    ASSERT_EQ(closes.size(), 2u) << app.log_tail();
    const auto unix_ms = [](const nlohmann::json& event) { return event["unix_ms"].get<std::int64_t>(); };
    const std::int64_t first_hold = answers["first_hold"]["at"];
    EXPECT_LE(unix_ms(inhibits[0]), first_hold + 1000);
    EXPECT_EQ(inhibits[0]["what"], "idle");
    EXPECT_EQ(inhibits[0]["mode"], "block");
    // Expired by the evaluator between 5 and 6 seconds after the hold (its period is a second).
    // Both ends are timed where logind receives them, each after its own D-Bus delivery, so the
    // hold seen there may be a little shorter than the app's: a period early is still far below.
    const std::int64_t held_for = unix_ms(closes[0]) - unix_ms(inhibits[0]);
    EXPECT_GE(held_for, 4800);
    EXPECT_LE(held_for, 6300);
    EXPECT_LE(unix_ms(inhibits[1]), answers["second_hold"]["at"].get<std::int64_t>() + 1000);
    EXPECT_LE(unix_ms(closes[1]), answers["inactive"]["at"].get<std::int64_t>() + 200);

    const std::string log = app.log();
    EXPECT_EQ(occurrences_of(log, "[PowerManager] assertion ON \u2014 web=true native_monitors=0 exclusive=false"), 2u);
    EXPECT_EQ(occurrences_of(log, "[PowerManager] assertion OFF"), 2u);
    EXPECT_EQ(occurrences_of(log, "[system_wake] logind wake observer installed (PrepareForSleep)"), 1u);

    ASSERT_TRUE(logind.command("logind prepare_for_sleep false"));
    EXPECT_TRUE(wait_until(
        [&] {
          return app.log().find("[library] catalog read connections invalidated after system wake") !=
                 std::string::npos;
        },
        10s))
        << app.log_tail();
    EXPECT_EQ(occurrences_of(app.log(), "[system_wake] system did wake \u2014 invalidating catalog read connections"), 1u);
    EXPECT_TRUE(app.app().running());
    app.stop();
  });
}

}  // namespace
