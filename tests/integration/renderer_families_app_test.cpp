// The real corvane-connector in a namespace of its own, joined by a veth pair to a LAN of fake
// devices of every family: a UPnP renderer, an OpenHome one, a LinkPlay one, a KEF speaker, a
// BluOS player, RAAT endpoints (one with a UPnP face only reachable by probing it, two without
// an id of their own), and an endpoint on a routed subnet that only mDNS names. The page asks
// for the renderer list, adds a device on a third subnet by address, edits the pinned
// addresses and reads volumes; a second run of the app finds the device it pinned.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "peers/peer_process.hpp"
#include "support/connector_harness.hpp"
#include "support/netns_sandbox.hpp"
#include "support/short_playback_timings.hpp"

namespace {

using corvane::PeerProcess;
using corvane::test_support::ChildProcess;
using corvane::test_support::ConnectorFolders;
using corvane::test_support::PageServer;
using corvane::test_support::read_whole_file;
using corvane::test_support::TempDir;
using corvane::test_support::VirtualDisplay;
using corvane::test_support::wait_until;
using namespace std::chrono_literals;

// A fake peer program run in the LAN's namespace ("ip netns exec"), started from the test's
// own thread so that it lives as long as the test.
class LanPeer : public PeerProcess {
 public:
  LanPeer(const char* binary, std::vector<std::string> arguments, const std::string& netns) : PeerProcess("lan-peer") {
    arguments.insert(arguments.begin(), {"/usr/sbin/ip", "netns", "exec", netns, binary, "--log",
                                         (directory() / "events.jsonl").string()});
    start(std::move(arguments));
  }
  bool ready() const { return ready_line().starts_with("READY"); }
  std::vector<nlohmann::json> events(std::string_view kind = {}) const { return read_events("events.jsonl", kind); }
};

// The fields of each list entry the checks read; the whole list would not fit a URL.
constexpr const char* kPageHelpers = R"(
  const sleep = function (ms) { return new Promise(function (done) { setTimeout(done, ms); }); };
  async function call(command, args) {
    try { return { ok: true, value: await window.__CORVANE_IPC__.invoke(command, args || {}) }; }
    catch (error) { return { ok: false, value: String(error && error.message ? error.message : error) }; }
  }
  const keys = ['id', 'name', 'ip', 'transport_type', 'raat_port', 'can_play', 'fixed_volume', 'control_url',
                'openhome_playlist_url', 'uses_stop_for_pause', 'manufacturer'];
  function brief(answer) {
    if (!answer.ok || !Array.isArray(answer.value)) return answer;
    return { ok: true, value: answer.value.map(function (entry) {
      const out = {};
      keys.forEach(function (key) { out[key] = entry[key]; });
      return out;
    }) };
  }
  function entry(answer, name) {
    if (!answer.ok || !Array.isArray(answer.value)) return null;
    return answer.value.find(function (item) { return item.name === name; }) || null;
  }
  async function list_until(ready, limit_ms) {
    const started = Date.now();
    let answer = await call('get_renderers');
    while (!ready(answer) && Date.now() - started < limit_ms) {
      await sleep(500);
      answer = await call('get_renderers');
    }
    return answer;
  }
  function report(origin, value) {
    location.href = origin + '/report?answers=' + encodeURIComponent(JSON.stringify(value));
  }
)";

// First run: waits for every device (the probed UPnP face merged in), then works the commands.
std::string first_run_page(const std::string& report_origin) {
  return std::string("<!doctype html><html><head><title>Corvane</title></head><body><script>\n(async function () {") +
         kPageHelpers + R"(
  const names = ['Kitchen', 'Lounge', 'Patio', 'Office', 'Bedroom', 'Den', 'Study', 'Attic'];
  const everyone = function (answer) {
    if (!names.every(function (name) { return entry(answer, name); })) return false;
    const study = entry(answer, 'Study');
    const cellars = answer.value.filter(function (item) { return item.name.startsWith('Cellar'); });
    return !!study.control_url && !!study.raat_port && cellars.length >= 2;
  };
  const first = await list_until(everyone, 100000);
  const out = { first: brief(first) };
  out.manual = await call('probe_device_ip', { ip: ' 10.98.0.9 ' });
  out.pinned_after_add = await call('get_pinned_ips');
  out.refused = {};
  for (const text of ['1.2.3.4/x', 'a@b', 'h:1']) out.refused[text] = await call('probe_device_ip', { ip: text });
  out.refused_pins = await call('set_pinned_ips', { ips: ['10.98.0.9', 'a@b'] });
  out.set_pins = await call('set_pinned_ips', { ips: ['10.98.0.9', '10.98.0.10'] });
  out.pins = await call('get_pinned_ips');
  out.volumes = {};
  for (const name of ['Den', 'Office', 'Bedroom']) {
    const found = entry(first, name);
    out.volumes[name] = found ? await call('get_volume', { rendererId: found.id }) : null;
  }
  // The endpoint's first id stays an alias of the UPnP record it moved to.
  out.volumes.study_alias = await call('get_volume', { rendererId: 'raat-study-1' });
  const bedroom = entry(first, 'Bedroom');
  out.bluos_pause = bedroom ? await call('pause', { rendererId: bedroom.id }) : null;
  // Room for discovery to list a device twice before the second look: a third longer than a
  // listening window, as four seconds are to the product's three.
  await sleep()" + std::to_string(corvane::test_support::short_playback::kDiscoveryListenWindowMs * 4 / 3) + R"();
  out.later = brief(await call('get_renderers'));
  report(')" + report_origin + R"(', out);
})();
</script></body></html>)";
}

// Second run: the pinned device comes back without being asked for.
std::string second_run_page(const std::string& report_origin) {
  return std::string("<!doctype html><html><head><title>Corvane</title></head><body><script>\n(async function () {") +
         kPageHelpers + R"(
  const answer = await list_until(function (answer) { return !!entry(answer, 'Garage'); }, 60000);
  report(')" + report_origin + R"(', { list: brief(answer) });
})();
</script></body></html>)";
}

std::string families_log_tail(const ConnectorFolders& folders) {
  const std::string log = read_whole_file(folders.text_log());
  return log.size() > 12000 ? log.substr(log.size() - 12000) : log;
}

// Runs the app with `page` until the page reports; the parsed report, or null.
nlohmann::json run_app_until_report(const std::filesystem::path& root, const ConnectorFolders& folders,
                                    const std::string& display, PageServer& reports, const std::string& page,
                                    const std::string& run) {
  std::ofstream(folders.bundle / "index.html", std::ios::trunc) << page;
  auto environment = folders.environment(display);
  corvane::test_support::short_playback::add_discovery_windows_to(environment);
  ChildProcess connector = ChildProcess::start({CORVANE_CONNECTOR_BINARY}, environment, root / (run + ".out"),
                                               root / (run + ".err"));
  const bool reported = wait_until(
      [&] { return reports.query_value("/report", "answers").has_value() || !connector.running(); }, 180s);
  const auto answers = reports.query_value("/report", "answers");
  if (!reported || !answers) {
    ADD_FAILURE() << run << ": no report; connector stderr:\n"
                  << read_whole_file(root / (run + ".err")) << "\ntext log:\n"
                  << families_log_tail(folders);
    return nullptr;
  }
  return nlohmann::json::parse(*answers, nullptr, false);
}

std::vector<nlohmann::json> entries_named(const nlohmann::json& answer, const std::string& name,
                                          const std::string& or_name = {}) {
  std::vector<nlohmann::json> found;
  if (!answer.value("ok", false) || !answer["value"].is_array()) return found;
  for (const auto& item : answer["value"]) {
    const auto text = item.value("name", "");
    if (text == name || (!or_name.empty() && text == or_name)) found.push_back(item);
  }
  return found;
}

struct Expected {
  std::string name;
  std::string ip;
  std::string transport_type;  // empty: not checked
  bool has_raat_port = false;
  bool has_control_url = false;
  bool has_openhome = false;
};

// Every family once, as found; `others` more entries (added by address) may be listed.
void expect_families(const nlohmann::json& answer, const std::map<std::string, std::uint16_t>& raat_ports,
                     const std::string& which, std::size_t others = 0) {
  SCOPED_TRACE(which);
  ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  const std::vector<Expected> expected = {
      {"Kitchen", "10.96.0.2", "upnp", false, true, false},
      {"Lounge", "10.96.0.3", "openhome", false, false, true},
      {"Patio", "10.96.0.8", "upnp", false, true, false},
      {"Office", "10.96.0.7", "upnp", false, true, false},
      {"Bedroom", "10.96.0.9", "bluesound", false, true, false},
      {"Den", "10.96.0.4", "raat", true, false, false},
      {"Study", "10.96.0.5", "", true, true, false},
      {"Attic", "10.97.0.7", "raat", true, false, false},
  };
  for (const auto& device : expected) {
    const auto found = entries_named(answer, device.name);
    ASSERT_EQ(found.size(), 1u) << device.name << " in " << answer.dump();
    const auto& item = found.front();
    EXPECT_EQ(item["ip"], device.ip) << item.dump();
    if (!device.transport_type.empty()) {
      EXPECT_EQ(item["transport_type"], device.transport_type) << item.dump();
    }
    EXPECT_EQ(item["can_play"], true) << item.dump();
    EXPECT_EQ(!item["control_url"].get<std::string>().empty(), device.has_control_url) << item.dump();
    EXPECT_EQ(!item["openhome_playlist_url"].get<std::string>().empty(), device.has_openhome) << item.dump();
    if (device.has_raat_port) {
      EXPECT_EQ(item.value("raat_port", 0), raat_ports.at(device.name)) << item.dump();
    } else {
      EXPECT_FALSE(item.contains("raat_port") && !item["raat_port"].is_null()) << item.dump();
    }
  }
  EXPECT_EQ(entries_named(answer, "Den").front()["id"], "raat-den-1");
  EXPECT_EQ(entries_named(answer, "Study").front()["id"], "app-study-face") << "the endpoint moved to its UPnP id";
  EXPECT_EQ(entries_named(answer, "Office").front()["fixed_volume"], false) << "a KEF speaker sets its volume natively";
  EXPECT_EQ(entries_named(answer, "Patio").front()["uses_stop_for_pause"], true) << "a LinkPlay player pauses by Stop";
  // Two endpoints without an id of their own answer the same query: each keeps its entry (the
  // list tells equal names apart by address).
  const auto cellars = entries_named(answer, "Cellar (10.96.0.10)", "Cellar (10.96.0.11)");
  ASSERT_EQ(cellars.size(), 2u) << answer.dump();
  std::set<std::string> cellar_ids;
  for (const auto& cellar : cellars) cellar_ids.insert(cellar["id"].get<std::string>());
  EXPECT_EQ(cellar_ids, (std::set<std::string>{"raat-10-96-0-10", "raat-10-96-0-11"}));
  EXPECT_EQ(answer["value"].size(), expected.size() + cellars.size() + others) << answer.dump();
}

TEST(RendererFamiliesInTheApp, page_lists_every_family_once_and_adds_a_far_device_by_address) {
  // The LAN 10.96.0.0/24; the peer side routes 10.97.0.0/24 (named only by mDNS) and
  // 10.98.0.0/24 (reached only by typing the address).
  corvane::testing::NetnsPair lan("appfam", {"10.96.0.1/24"},
                                  {"10.96.0.254/24", "10.96.0.2/24", "10.96.0.3/24", "10.96.0.4/24", "10.96.0.5/24",
                                   "10.96.0.6/24", "10.96.0.7/24", "10.96.0.8/24", "10.96.0.9/24", "10.96.0.10/24",
                                   "10.96.0.11/24", "10.97.0.7/24", "10.98.0.9/24"});
  if (!lan.available()) GTEST_SKIP() << "network namespaces need root";
  const std::string& peers_ns = lan.peer().name();
  std::vector<std::unique_ptr<LanPeer>> peers;
  const auto add = [&](const char* binary, std::vector<std::string> arguments) -> LanPeer& {
    peers.push_back(std::make_unique<LanPeer>(binary, std::move(arguments), peers_ns));
    return *peers.back();
  };
  add(FAKE_RENDERER_BINARY, {"--bind", "10.96.0.2", "--name", "Kitchen", "--udn", "app-kitchen"});
  add(FAKE_RENDERER_BINARY, {"--bind", "10.96.0.3", "--name", "Lounge", "--udn", "app-lounge", "--openhome-only"});
  add(FAKE_RENDERER_BINARY, {"--bind", "10.96.0.8", "--name", "Patio", "--udn", "app-patio", "--manufacturer",
                             "Linkplay Technology Inc.", "--model", "WiiM Mini"});
  // KEF speakers answer their volume API on port 80.
  LanPeer& office = add(FAKE_RENDERER_BINARY, {"--bind", "10.96.0.7", "--name", "Office", "--udn", "app-office",
                                               "--kef", "ok", "--http-port", "80"});
  LanPeer& bedroom = add(FAKE_BLUOS_PLAYER_BINARY, {"--bind", "10.96.0.9", "--name", "Bedroom"});
  LanPeer& den = add(FAKE_SOOD_ENDPOINT_BINARY,
                     {"--bind", "10.96.0.4", "--name", "Den", "--unique-id", "den-1", "--volume", "23"});
  // An endpoint whose UPnP face sends no announcements and is described at a path the subnet's
  // description sweep does not ask: only the probe of the endpoint's own address finds it.
  LanPeer& study = add(FAKE_SOOD_ENDPOINT_BINARY, {"--bind", "10.96.0.5", "--name", "Study", "--unique-id", "study-1"});
  add(FAKE_RENDERER_BINARY, {"--bind", "10.96.0.5", "--name", "Study", "--udn", "app-study-face", "--no-ssdp",
                             "--http-port", "49152", "--description-path", "/rootDesc.xml"});
  add(FAKE_SOOD_ENDPOINT_BINARY, {"--bind", "10.96.0.10", "--name", "Cellar"});
  add(FAKE_SOOD_ENDPOINT_BINARY, {"--bind", "10.96.0.11", "--name", "Cellar"});
  add(FAKE_MDNS_RESPONDER_BINARY, {"--bind", "10.96.0.6", "--instance", "Attic", "--host", "attic.local.",
                                   "--address", "10.97.0.7"});
  LanPeer& attic = add(FAKE_SOOD_ENDPOINT_BINARY, {"--bind", "10.97.0.7", "--name", "Attic", "--unique-id", "attic-1"});
  LanPeer& garage =
      add(FAKE_SOOD_ENDPOINT_BINARY, {"--bind", "10.98.0.9", "--name", "Garage", "--unique-id", "garage-1"});
  for (const auto& peer : peers) ASSERT_TRUE(peer->ready()) << peer->ready_line();
  const auto port_of = [](const LanPeer& peer) {
    return static_cast<std::uint16_t>(std::stoi(peer.ready_field("raat_port")));
  };
  const std::map<std::string, std::uint16_t> raat_ports = {
      {"Den", port_of(den)}, {"Study", port_of(study)}, {"Attic", port_of(attic)}, {"Garage", port_of(garage)}};

  TempDir root;
  ASSERT_FALSE(root.path().empty());
  lan.local().run([&] {
    VirtualDisplay display(root.path());
    ASSERT_TRUE(display.ok()) << "Xvfb did not start";
    ConnectorFolders folders(root.path() / "app");
    nlohmann::json first_run;
    {
      PageServer reports;
      reports.add_page("/report", "<!doctype html><html><body>reported</body></html>");
      first_run = run_app_until_report(root.path(), folders, display.name(), reports,
                                       first_run_page(reports.origin()), "first");
    }
    ASSERT_TRUE(first_run.is_object());
    expect_families(first_run["first"], raat_ports, "list once every device is found");
    expect_families(first_run["later"], raat_ports, "list after the commands", 1);

    EXPECT_EQ(first_run["manual"]["ok"], true) << first_run["manual"].dump();
    EXPECT_EQ(first_run["pinned_after_add"]["value"], nlohmann::json::array({"10.98.0.9"}));
    for (const auto& [text, answer] : first_run["refused"].items()) {
      EXPECT_EQ(answer["ok"], false) << text;
      EXPECT_NE(answer["value"].get<std::string>().find("Invalid IP address"), std::string::npos) << answer.dump();
    }
    EXPECT_EQ(first_run["refused_pins"]["ok"], false) << first_run["refused_pins"].dump();
    EXPECT_EQ(first_run["set_pins"]["ok"], true) << first_run["set_pins"].dump();
    EXPECT_EQ(first_run["pins"]["value"], nlohmann::json::array({"10.98.0.9", "10.98.0.10"}));
    const auto garage_entries = entries_named(first_run["later"], "Garage");
    ASSERT_EQ(garage_entries.size(), 1u) << first_run["later"].dump();
    EXPECT_EQ(garage_entries.front()["raat_port"], raat_ports.at("Garage"));

    const auto& volumes = first_run["volumes"];
    EXPECT_EQ(volumes["Den"]["value"], 23) << volumes.dump();
    for (const char* name : {"Office", "Bedroom", "study_alias"}) {
      EXPECT_EQ(volumes[name]["ok"], true) << name << ": " << volumes.dump();
      EXPECT_TRUE(volumes[name]["value"].is_number()) << name << ": " << volumes.dump();
    }
    EXPECT_FALSE(office.events("kef").empty()) << "the KEF volume was not read natively";
    EXPECT_EQ(first_run["bluos_pause"]["ok"], true) << first_run["bluos_pause"].dump();
    bool paused = false;
    for (const auto& event : bedroom.events("get")) paused = paused || event.value("target", "") == "/Pause";
    EXPECT_TRUE(paused) << "the BluOS player got no /Pause";
    if (::testing::Test::HasFailure()) ADD_FAILURE() << "text log:\n" << families_log_tail(folders);

    // The next start finds the device pinned by the manual add.
    PageServer reports;
    reports.add_page("/report", "<!doctype html><html><body>reported</body></html>");
    const auto second_run = run_app_until_report(root.path(), folders, display.name(), reports,
                                                 second_run_page(reports.origin()), "second");
    ASSERT_TRUE(second_run.is_object());
    const auto garage_again = entries_named(second_run["list"], "Garage");
    ASSERT_EQ(garage_again.size(), 1u) << second_run.dump() << "\ntext log:\n" << families_log_tail(folders);
    EXPECT_EQ(garage_again.front()["id"], "raat-garage-1");
    EXPECT_EQ(garage_again.front()["ip"], "10.98.0.9");
  });
}

}  // namespace
