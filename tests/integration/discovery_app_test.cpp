// The real corvane-connector in a network namespace of its own with two fake renderers on
// its LAN: the web view's page asks for the renderer list through the bridge and must see
// each renderer once, in the web view's form, as discovery found it.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "peers/fake_renderer_process.hpp"
#include "support/connector_harness.hpp"
#include "support/netns_sandbox.hpp"
#include "support/short_playback_timings.hpp"

namespace {

using corvane::FakeRendererProcess;
using corvane::test_support::ChildProcess;
using corvane::test_support::ConnectorFolders;
using corvane::test_support::PageServer;
using corvane::test_support::read_whole_file;
using corvane::test_support::TempDir;
using corvane::test_support::VirtualDisplay;
using corvane::test_support::wait_until;
using namespace std::chrono_literals;

// Discovery's first cycle collects answers for a listening window after start-up, so the page
// asks until both renderers are listed (or 20 s pass), asks once more a third longer than a
// window later (as four seconds are to the product's three) to see that repeated answers and
// announcements add nothing, and sends both answers to `report_origin`.
std::string renderer_list_page(const std::string& report_origin) {
  return R"(<!doctype html><html><head><title>Corvane</title></head><body><script>
(async function () {
  const sleep = function (ms) { return new Promise(function (done) { setTimeout(done, ms); }); };
  async function ask() {
    try { return { ok: true, value: await window.__CORVANE_IPC__.invoke('get_renderers', {}) }; }
    catch (error) { return { ok: false, value: error }; }
  }
  function lists_both(answer) {
    if (!answer.ok || !Array.isArray(answer.value)) return false;
    const names = answer.value.map(function (entry) { return entry.name; });
    return names.includes('Kitchen') && names.includes('Study');
  }
  const started = Date.now();
  let first = await ask();
  while (!lists_both(first) && Date.now() - started < 20000) {
    await sleep(500);
    first = await ask();
  }
  await sleep()" + std::to_string(corvane::test_support::short_playback::kDiscoveryListenWindowMs * 4 / 3) + R"();
  const later = await ask();
  location.href = ')" + report_origin + R"(/report?answers=' +
      encodeURIComponent(JSON.stringify({ first: first, later: later }));
})();
</script></body></html>)";
}

// The keys the web view's renderer form always carries, whatever the device.
const std::vector<std::string> kAlwaysPresentKeys = {
    "id", "name", "location", "control_url", "volume_url", "cm_url", "ip", "model", "manufacturer",
    "transport_type", "openhome_playlist_url", "raat_probed", "is_roon_ready", "uses_stop_for_pause",
    "sink_protocols", "caps", "can_play", "fixed_volume", "icon_url", "resync_delay_ms",
    "gapless_enabled", "avt_supports_set_next", "discovery_unstable", "picker_selectable"};

struct ExpectedRenderer {
  std::string name;
  std::string ip;
  std::string location;
};

void expect_each_renderer_once(const nlohmann::json& answer, const std::vector<ExpectedRenderer>& expected,
                               const std::string& which) {
  SCOPED_TRACE(which);
  ASSERT_EQ(answer.value("ok", false), true) << answer.dump();
  const nlohmann::json& list = answer["value"];
  ASSERT_TRUE(list.is_array()) << list.dump();
  EXPECT_EQ(list.size(), expected.size()) << list.dump();
  for (const ExpectedRenderer& renderer : expected) {
    std::vector<nlohmann::json> matches;
    for (const nlohmann::json& entry : list) {
      if (entry.value("name", "") == renderer.name) matches.push_back(entry);
    }
    ASSERT_EQ(matches.size(), 1u) << renderer.name << " in " << list.dump();
    const nlohmann::json& entry = matches.front();
    for (const std::string& key : kAlwaysPresentKeys) {
      EXPECT_TRUE(entry.contains(key)) << renderer.name << " lacks " << key;
    }
    EXPECT_EQ(entry["ip"], renderer.ip);
    EXPECT_EQ(entry["location"], renderer.location);
    EXPECT_EQ(entry["transport_type"], "upnp");
    EXPECT_FALSE(entry["control_url"].get<std::string>().empty()) << entry.dump();
  }
}

// The end of the connector's text log, which says what discovery saw when the page did not.
std::string log_tail(const ConnectorFolders& folders) {
  const std::string log = read_whole_file(folders.text_log());
  return log.size() > 8000 ? log.substr(log.size() - 8000) : log;
}

TEST(DiscoveryInTheApp, page_sees_each_lan_renderer_once_through_the_bridge) {
  corvane::testing::NetnsSandbox sandbox("appdisc", {"10.77.0.1/24", "10.77.0.2/24", "10.77.0.3/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  TempDir root;
  ASSERT_FALSE(root.path().empty());

  sandbox.run([&] {
    // The X server runs in the namespace too: its abstract socket is only reachable from there.
    VirtualDisplay display(root.path());
    ASSERT_TRUE(display.ok()) << "Xvfb did not start";
    FakeRendererProcess kitchen(
        {"--bind", "10.77.0.2", "--name", "Kitchen", "--udn", "app-kitchen", "--notify-interval", "1"});
    FakeRendererProcess study(
        {"--bind", "10.77.0.3", "--name", "Study", "--udn", "app-study", "--notify-interval", "1"});
    ASSERT_FALSE(kitchen.location().empty());
    ASSERT_FALSE(study.location().empty());

    PageServer reports;
    reports.add_page("/report", "<!doctype html><html><body>reported</body></html>");
    ConnectorFolders folders(root.path() / "app");
    std::ofstream(folders.bundle / "index.html") << renderer_list_page(reports.origin());

    auto environment = folders.environment(display.name());
    corvane::test_support::short_playback::add_discovery_windows_to(environment);
    ChildProcess connector = ChildProcess::start({CORVANE_CONNECTOR_BINARY}, environment, root.path() / "connector.out",
                                                 root.path() / "connector.err");
    const bool reported = wait_until(
        [&] { return reports.query_value("/report", "answers").has_value() || !connector.running(); }, 90s);
    ASSERT_TRUE(reported && reports.query_value("/report", "answers").has_value())
        << "no report; connector stderr:\n"
        << read_whole_file(root.path() / "connector.err") << "\ntext log:\n"
        << log_tail(folders);

    const nlohmann::json answers = nlohmann::json::parse(*reports.query_value("/report", "answers"));
    const std::vector<ExpectedRenderer> expected = {{"Kitchen", "10.77.0.2", kitchen.location()},
                                                    {"Study", "10.77.0.3", study.location()}};
    expect_each_renderer_once(answers["first"], expected, "first answer listing both");
    expect_each_renderer_once(answers["later"], expected, "answer a few seconds later");
    if (::testing::Test::HasFailure()) ADD_FAILURE() << "text log:\n" << log_tail(folders);
  });
}

}  // namespace
