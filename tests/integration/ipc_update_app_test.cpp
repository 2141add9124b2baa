// The real corvane-connector in a network namespace, its page asking the native side about the
// IPC transport and for an update check, against the fake cloud's backend over HTTPS.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "diagnostics/fleet_machine_hash.hpp"
#include "peers/fake_cloud_process.hpp"
#include "support/app_under_test.hpp"
#include "support/netns_sandbox.hpp"

namespace {

using corvane::FakeCloudProcess;
using corvane::test_support::AppUnderTest;
using corvane::test_support::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;

std::string checking_page(const std::string& report_origin) {
  return R"(<!doctype html><html><body><script>
const IPC = window.__CORVANE_IPC__;
const out = { events: [] };
async function call(name, args) {
  try { return { ok: true, value: await IPC.invoke(name, args) }; }
  catch (error) { return { ok: false, value: error }; }
}
['checking', 'available', 'up-to-date', 'check-failed'].forEach(function (name) {
  IPC.listen('corvane://update-' + name, function (e) { out.events.push({ n: e.event, p: e.payload }); });
});
(async function () {
  out.probe = await call('ipc_transport_probe', { probeId: 'page-1' });
  out.config = await call('get_ipc_transport_config', {});
  out.check = await call('check_for_updates_manual', {});
  const until = Date.now() + 30000;
  while (Date.now() < until && out.events.length < 2) await new Promise(function (d) { setTimeout(d, 100); });
  await new Promise(function (d) { setTimeout(d, 500); });
  location.href = ')" + report_origin + R"(/report?t=' + encodeURIComponent(JSON.stringify(out));
})();
</script></body></html>)";
}

TEST(IpcAndUpdateInTheApp, the_page_probes_reads_its_transport_and_hears_one_update_outcome) {
  corvane::testing::NetnsSandbox sandbox("ipc-update", {});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  TempDir root;
  ASSERT_FALSE(root.path().empty());

  sandbox.run([&] {
    FakeCloudProcess cloud({"--api", "127.0.0.3"});
    ASSERT_TRUE(cloud.ready()) << cloud.ready_line();
    ASSERT_FALSE(cloud.control("/_control/latest-tag?body=%7B%22tag%22%3A%22V999.1.0%22%7D").is_null());
    AppUnderTest run(root.path());
    ASSERT_TRUE(run.ok()) << "Xvfb did not start";
    run.environment()["CORVANE_API_ORIGIN"] = cloud.origin("api");
    run.environment()["SSL_CERT_FILE"] = cloud.ca_file();
    run.reports().add_page("/report", "<!doctype html><html><body>reported</body></html>");
    run.start(checking_page(run.reports().origin()));
    const auto reported = run.wait_report("/report", "t", 90s);
    ASSERT_TRUE(reported) << "the page never reported; text log:\n" << run.log_tail();
    const json out = json::parse(*reported);

    EXPECT_EQ(out["probe"], (json{{"ok", true}, {"value", {{"force_post_message", false}, {"ok", true}, {"probe_id", "page-1"}}}}));
    const json& config = out["config"]["value"];
    ASSERT_TRUE(out["config"]["ok"]) << out["config"];
    EXPECT_EQ(config["platform"], "linux");
    EXPECT_EQ(config["force_post_message"], false);
    EXPECT_TRUE(config["token"].is_string()) << "the local bundle's page is a shell page: " << config;
    EXPECT_TRUE(config["relay_token"].is_string()) << "the relay token goes to shell pages too: " << config;
    EXPECT_GT(config["app_boot_unix_ms"].get<std::uint64_t>(), 0u);

    EXPECT_EQ(out["check"], (json{{"ok", true}, {"value", nullptr}}));
    ASSERT_EQ(out["events"].size(), 2u) << out["events"];
    EXPECT_EQ(out["events"][0], (json{{"n", "corvane://update-checking"}, {"p", nullptr}}));
    EXPECT_EQ(out["events"][1]["n"], "corvane://update-available");
    EXPECT_EQ(out["events"][1]["p"]["version"], "999.1.0");

    std::size_t tag_requests = 0;
    for (const auto& event : cloud.events("request")) {
      if (event.value("path", "") != "/api/config/connector-latest-tag") continue;
      ++tag_requests;
      EXPECT_EQ(event["machine_id_hash"], corvane::fleet_diagnostics::hash_machine_id(config["machine_id"].get<std::string>()));
    }
    EXPECT_EQ(tag_requests, 1u);

    // The start-up manifest check ran once and wrote its line (no release host answers here).
    corvane::test_support::wait_until([&] { return run.log().find("\"event\":\"release_manifest_check\"") != std::string::npos; },
                                      20s);
    const std::string log = run.log();
    EXPECT_NE(log.find("[release_manifest] startup check begin (timeout 8s, before library machinery)"), std::string::npos);
    EXPECT_NE(log.find("\"error_kind\":\"network_error\""), std::string::npos) << run.log_tail();
  });
}

}  // namespace
