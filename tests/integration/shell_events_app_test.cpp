// The real corvane-connector in a namespace of its own, joined by a veth pair to a LAN with a
// fake BluOS player: the page hears the player's volume from the app's poll of it, a change
// another controller makes included, and hears the id remap the app makes when the page asks
// for the player under a variant of its id.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "common/http_client.hpp"
#include "peers/peer_process.hpp"
#include "support/app_under_test.hpp"
#include "support/netns_sandbox.hpp"

namespace {

using corvane::PeerProcess;
using corvane::test_support::AppUnderTest;
using corvane::test_support::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kPlayerAddress = "10.93.0.2";

// The fake player, run in the LAN's namespace.
class LanBluOsPlayer : public PeerProcess {
 public:
  explicit LanBluOsPlayer(const std::string& netns) : PeerProcess("shell-events-bluos") {
    start({"/usr/sbin/ip", "netns", "exec", netns, FAKE_BLUOS_PLAYER_BINARY, "--bind", kPlayerAddress, "--name",
           "Bedroom", "--log", (directory() / "events.jsonl").string()});
  }
};

// Listens first and only then has the player started, so that the app's first read of its
// volume comes to a page that hears it; then waits for the player, its first volume, a volume
// set elsewhere and the remap of a variant of its id, and reports everything it heard.
std::string page(const std::string& report_origin) {
  return R"(<!doctype html><html><head><title>Corvane</title></head><body><script>
const IPC = window.__CORVANE_IPC__;
const REPORT = ')" + report_origin + R"(';
const T = { events: [], answers: {} };
for (const name of ['volume-changed', 'renderer-id-remapped']) {
  IPC.listen(name, function (e) { T.events.push({ n: name, p: e.payload }); });
}
const sleep = function (ms) { return new Promise(function (done) { setTimeout(done, ms); }); };
async function call(name, args) {
  try { return { ok: true, value: await IPC.invoke(name, args) }; }
  catch (error) { return { ok: false, value: String(error && error.message ? error.message : error) }; }
}
async function waitFor(test, ms) {
  const until = Date.now() + ms;
  while (Date.now() < until) { if (test()) return true; await sleep(100); }
  return test();
}
function heardVolume(id, volume) {
  return T.events.some(function (e) { return e.n === 'volume-changed' && e.p.rendererId === id && e.p.volume === volume; });
}
async function ask(what) { await fetch(REPORT + '/ask?what=' + what, { mode: 'no-cors' }).catch(function () {}); }
(async function () {
  await ask('start-player');
  let player = null;
  const until = Date.now() + 60000;
  while (!player && Date.now() < until) {
    const listed = await call('get_renderers', {});
    if (listed.ok) player = listed.value.find(function (r) { return r.transport_type === 'bluesound'; }) || null;
    if (!player) await sleep(500);
  }
  T.id = player ? player.id : null;
  if (player) {
    await waitFor(function () { return heardVolume(player.id, 25); }, 10000);
    await ask('volume-61');
    await waitFor(function () { return heardVolume(player.id, 61); }, 10000);
    T.variant = player.id.toUpperCase();
    T.answers.variant_volume = await call('get_volume', { rendererId: T.variant });
    await waitFor(function () { return T.events.some(function (e) { return e.n === 'renderer-id-remapped'; }); }, 5000);
  }
  location.href = REPORT + '/report?t=' + encodeURIComponent(JSON.stringify(T));
})();
</script></body></html>)";
}

TEST(ShellEventsInTheApp, the_page_hears_a_bluos_players_volume_changes_and_a_remapped_id) {
  corvane::testing::NetnsPair lan("shellev", {"10.93.0.1/24"}, {"10.93.0.254/24", "10.93.0.2/24"});
  if (!lan.available()) GTEST_SKIP() << "network namespaces need root";
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  lan.local().run([&] {
    AppUnderTest app(root.path());
    ASSERT_TRUE(app.ok()) << "Xvfb did not start";
    app.reports().add_page("/report", "<!doctype html><html><body>reported</body></html>");
    app.reports().add_page("/ask", "ok");
    app.start(page(app.reports().origin()));
    std::unique_ptr<LanBluOsPlayer> player;
    bool turned_up = false;
    const auto reported = app.wait_report("/report", "t", 150s, [&] {
      if (!player && app.reports().query_value("/ask", "what")) {
        player = std::make_unique<LanBluOsPlayer>(lan.peer().name());
        EXPECT_TRUE(player->ready_line().starts_with("READY")) << player->ready_line();
      }
      if (turned_up || app.reports().query_value("/ask", "what") != "volume-61") return;
      // Another controller of the player sets its volume.
      corvane::HttpRequest request;
      request.url = std::string("http://") + kPlayerAddress + ":11000/Volume?level=61";
      request.total_timeout = 5s;
      const auto answer = corvane::HttpClient().send(std::move(request));
      EXPECT_TRUE(answer && answer->status == 200);
      turned_up = true;
    });
    ASSERT_TRUE(reported) << "no report; text log:\n" << app.log_tail();
    const json t = json::parse(*reported);
    SCOPED_TRACE(t.dump());
    ASSERT_TRUE(t["id"].is_string()) << "the player was never listed; text log:\n" << app.log_tail();
    const std::string id = t["id"];
    EXPECT_EQ(id, "bluesound-10-93-0-2");

    // The poll sends the player's volume once, and again only when it changed.
    std::vector<int> volumes;
    std::vector<json> remaps;
    for (const auto& event : t["events"]) {
      if (event["n"] == "volume-changed" && event["p"].value("rendererId", "") == id) volumes.push_back(event["p"]["volume"]);
      if (event["n"] == "renderer-id-remapped") remaps.push_back(event["p"]);
    }
    EXPECT_EQ(volumes, (std::vector<int>{25, 61}));

    // The variant resolves to the player, and the page learns the id it now stands for.
    EXPECT_EQ(t["answers"]["variant_volume"], (json{{"ok", true}, {"value", 61}}));
    ASSERT_EQ(remaps.size(), 1u) << "text log:\n" << app.log_tail();
    EXPECT_EQ(remaps.front(), (json{{"from", "BLUESOUND-10-93-0-2"}, {"to", id}, {"reason", "durable_id_match"}}));
  });
}

}  // namespace
