// Remote access in the real app, in a network namespace, with no service: the page signs in
// against the fake cloud, whose relay then steers a fake renderer over the app's relay bridge
// (a track from an outside HTTPS origin through the stream proxy, pause, resume, seek, volume,
// state, stop, a file of the library), and malformed relay texts and a file outside the
// library run nothing. Apart from that, the app's own tunnel starts the fake quick-tunnel
// client once on the proxy's port, publishes its URL to the page and the backend, serves the
// proxy's health through it and a library file a remote client registers there, and leaves no client after `shutdown_remote_access`. With the background service running, the tunnel is the
// service's alone: its heartbeat keeps the backend's records with the live token, and its
// shutdown unregisters and stops the client. No token of the run reaches a log of the app.
#include <algorithm>
#include <signal.h>

#include <cctype>
#include <cerrno>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/hash.hpp"
#include "common/http_client.hpp"
#include "fixtures/audio_fixtures.hpp"
#include "ipc/ipc_client.hpp"
#include "peers/fake_cdn_process.hpp"
#include "peers/fake_cloud_process.hpp"
#include "peers/fake_renderer_process.hpp"
#include "playback/register_file_url.hpp"
#include "service_control/daemon.hpp"
#include "support/app_under_test.hpp"
#include "support/netns_sandbox.hpp"

namespace {

using corvane::FakeCdnProcess;
using corvane::FakeCloudProcess;
using corvane::FakeRendererProcess;
using corvane::test_support::AppUnderTest;
using corvane::test_support::read_whole_file;
using corvane::test_support::TempDir;
using corvane::test_support::wait_until;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kRemoteApiKey = "anon-key-for-remote-runs";
constexpr const char* kTunnelDomain = "tunnel.test";
// How long an orderly exit after SIGTERM or SIGINT may take: short of the app's alarm of 10 s,
// and four times the longest seen on two busy cores.
constexpr auto kOrderlyExitBound = std::chrono::seconds(8);

// The pages' own helpers: `call` a command (answers {ok, value}), `report` a value to the
// test's page server, and wait until the test serves "/go/<phase>".
std::string page_helpers(const std::string& origin) {
  return R"(  const origin = ')" + origin + R"(';
  const ipc = window.__CORVANE_IPC__;
  async function call(name, args) {
    try { return { ok: true, value: await ipc.invoke(name, args) }; }
    catch (error) { return { ok: false, value: String(error && error.message || error) }; }
  }
  function report(path, value) {
    const frame = document.createElement('iframe');
    frame.src = origin + path + '?report=' + encodeURIComponent(JSON.stringify(value));
    document.body.appendChild(frame);
  }
  function go(phase) {
    return new Promise(function (resolve) {
      (function attempt() {
        const script = document.createElement('script');
        script.src = origin + '/go/' + phase + '?t=' + Date.now();
        script.onload = resolve;
        script.onerror = function () { script.remove(); setTimeout(attempt, 300); };
        document.body.appendChild(script);
      })();
    });
  }
)";
}

// The page reads its transport configuration, finds the renderer `renderer` (when named),
// signs in and reports; then it waits for the test's "/go/<phase>" scripts for the tunnel
// phases, hearing every "tunnel-url-changed" from the start.
std::string remote_page(const std::string& origin, const std::string& refresh_token, const std::string& renderer) {
  return R"(<!doctype html><html><head><title>Corvane</title></head><body><script>
(async function () {
)" + page_helpers(origin) + R"(
  const heard = [];
  ipc.listen('tunnel-url-changed', function (e) { heard.push(e.payload); });
  const sleep = function (ms) { return new Promise(function (done) { setTimeout(done, ms); }); };
  const ready = { config: await call('get_ipc_transport_config', {}) };
  const renderer = ')" + renderer + R"(';
  const until = Date.now() + 40000;
  while (renderer && !ready.rendererId && Date.now() < until) {
    const listed = await call('get_renderers', {});
    if (listed.ok) for (const r of listed.value) if (r.name === renderer) ready.rendererId = r.id;
    if (!ready.rendererId) await sleep(300);
  }
  const nonce = await call('begin_auth_seed_nonce', {});
  ready.seed = await call('seed_credentials', { nonce: nonce.value && nonce.value.nonce,
    refreshToken: ')" + refresh_token + R"(', userId: 'user-1', email: 'one@example.test' });
  report('/ready', ready);
  await go('tunnel');
  report('/tunnel', { heard: heard.slice(), url: await call('get_tunnel_url', {}) });
  await go('shutdown');
  const shutdown = await call('shutdown_remote_access', {});
  report('/shutdown', { shutdown: shutdown, url: await call('get_tunnel_url', {}) });
})();
</script></body></html>)";
}

// The first run installs the service and, on the test's "/go/stop", stops it again, so that
// the next start of the app finds it installed and starts it before anything else.
std::string install_page(const std::string& origin) {
  return R"(<!doctype html><html><head><title>Corvane</title></head><body><script>
(async function () {
)" + page_helpers(origin) + R"(
  report('/installed', await call('install_daemon', {}));
  await go('stop');
  report('/stopped', await call('stop_daemon', {}));
})();
</script></body></html>)";
}

// With the service running: the page reports its transport configuration, signs in on the
// test's "/go/signin", and on "/go/tunnel" reports the app's and the service's tunnel URLs.
std::string service_page(const std::string& origin, const std::string& refresh_token) {
  return R"(<!doctype html><html><head><title>Corvane</title></head><body><script>
(async function () {
)" + page_helpers(origin) + R"(
  report('/ready', { config: await call('get_ipc_transport_config', {}) });
  await go('signin');
  const nonce = await call('begin_auth_seed_nonce', {});
  report('/signed_in', { seed: await call('seed_credentials', { nonce: nonce.value && nonce.value.nonce,
    refreshToken: ')" + refresh_token + R"(', userId: 'user-1', email: 'one@example.test' }) });
  await go('tunnel');
  report('/tunnel', { app: await call('get_tunnel_url', {}), service: await call('query_daemon_tunnel_url', {}) });
})();
</script></body></html>)";
}

std::string query_escaped(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

json relay_frames(const FakeCloudProcess& cloud) {
  const json seen = cloud.control("/_control/relay/seen");
  return seen.is_object() ? seen["frames"] : json::array();
}

std::size_t results_in(const json& frames) {
  std::size_t count = 0;
  for (const auto& frame : frames) count += frame.is_object() && frame.value("type", "") == "transport_result" ? 1 : 0;
  return count;
}

bool has_correlation_id(const json& frame, const std::string& id) {
  return frame.is_object() && frame.contains("correlation_id") && frame["correlation_id"] == id;
}

// Sends one command over the relay to the machine's bridge and answers its result frame
// (null when none came in time).
json relayed(const FakeCloudProcess& cloud, const std::string& machine, const std::string& command, const json& args,
             const std::string& correlation_id) {
  const json queued = cloud.control("/_control/relay/command?machine=" + query_escaped(machine) + "&command=" + command +
                                    "&correlation_id=" + correlation_id + "&args=" + query_escaped(args.dump()));
  if (queued.is_null()) return nullptr;
  json found;
  wait_until(
      [&] {
        for (const auto& frame : relay_frames(cloud)) {
          if (has_correlation_id(frame, correlation_id)) found = frame;
        }
        return !found.is_null();
      },
      20s);
  if (found.is_object()) found.erase("relay_us");
  return found;
}

json ok_result(const std::string& correlation_id, const json& result) {
  return {{"correlation_id", correlation_id}, {"ok", true}, {"result", result}, {"type", "transport_result"}};
}

// The state in a successful get_transport_info result: the renderer's answer as its text.
std::string transport_state_of(const json& frame) {
  if (!frame.is_object() || frame.value("ok", false) != true || !frame["result"].is_string()) return frame.dump();
  const std::string text = frame["result"];
  const std::string open = "<CurrentTransportState>";
  const auto start = text.find(open);
  const auto end = text.find("</CurrentTransportState>");
  if (start == std::string::npos || end == std::string::npos || end < start) return text;
  return text.substr(start + open.size(), end - start - open.size());
}

// Every log the app wrote: its text and diagnostic logs and its standard output and error.
std::string app_logs(const AppUnderTest& app, const fs::path& root) {
  return read_whole_file(app.folders().text_log()) + read_whole_file(app.folders().diagnostic_log()) +
         read_whole_file(root / "connector.out") + read_whole_file(root / "connector.err");
}

void expect_no_token_in_logs(const std::string& logs, const std::vector<std::pair<std::string, std::string>>& tokens) {
  ASSERT_FALSE(logs.empty());
  for (const auto& [what, token] : tokens) {
    ASSERT_FALSE(token.empty()) << what;
    EXPECT_EQ(logs.find(token), std::string::npos) << "the " << what << " is in a log";
  }
}

std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// The JSON lines the fake tunnel client writes at each start.
std::vector<json> tunnel_starts(const fs::path& file) {
  std::vector<json> found;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) found.push_back(json::parse(line));
  return found;
}

// The fake cloud's requests to one backend path, in arrival order.
std::vector<json> requests_to(const FakeCloudProcess& cloud, const std::string& path) {
  std::vector<json> found;
  for (auto& event : cloud.events("request")) {
    if (event.value("path", "") == path) found.push_back(std::move(event));
  }
  return found;
}

class RemoteAccessEndToEnd : public ::testing::Test {
 protected:
  // The service the app started outlives the app: it goes before the folders do.
  void TearDown() override {
    if (service_pid_ != 0) corvane::daemon::terminate_pid(static_cast<std::uint32_t>(service_pid_), "test service");
    ::unsetenv("CORVANE_SUPPORT_DIR");
  }

  void SetUp() override {
    if (!lan_.available()) GTEST_SKIP() << "network namespaces need root";
    inside_.emplace(lan_.local());
    holder_.emplace(std::vector<std::string>{"--auth", "127.0.0.2", "--api", "127.0.0.3", "--apikey", kRemoteApiKey});
    ASSERT_TRUE(cloud().ready()) << cloud().ready_line();
    refresh_token_ = cloud().create_family("user-1", "one@example.test", 600s);
    ASSERT_FALSE(refresh_token_.empty());
    app_.emplace(root_.path() / "a");
    ASSERT_TRUE(app_->ok()) << "Xvfb did not start";
    app_->environment() = {{"CORVANE_AUTH_ORIGIN", cloud().origin("auth")},
                           {"CORVANE_AUTH_APIKEY", kRemoteApiKey},
                           {"CORVANE_API_ORIGIN", cloud().origin("api")},
                           {"SSL_CERT_FILE", cloud().ca_file()},
                           {"CORVANE_TUNNEL_DOMAIN", kTunnelDomain},
                           // Without a service the sign-in asks it to reload 15 times: 100 ms
                           // apart at most here. With one, the refresh loop that found no
                           // sign-in looks again after 2 s.
                           {"CORVANE_AUTH_RELOAD_MAX_PAUSE_MS", "100"},
                           {"CORVANE_TOKEN_REFRESH_RETRY_SECS", "2"}};
    for (const char* path : {"/ready", "/tunnel", "/shutdown"}) app_->reports().add_page(path, "ok");
  }

  // Starts the app on the page; answers the page's first report once it came.
  std::optional<json> start_and_sign_in(const std::string& renderer) {
    app_->start(remote_page(app_->reports().origin(), refresh_token_, renderer));
    return report("/ready", 120s);
  }

  std::optional<json> report(const std::string& path, std::chrono::seconds limit) {
    const auto text = app_->wait_report(path, "report", limit);
    if (!text) return std::nullopt;
    return json::parse(*text);
  }

  const FakeCloudProcess& cloud() const { return *holder_; }

  // Waits until the relay holds a relay token for the machine: its bridge is past the ack.
  bool bridge_registered(const std::string& machine) const {
    return wait_until(
        [&] {
          const json seen = cloud().control("/_control/relay/seen");
          return seen.is_object() && seen["relay_tokens"].contains(machine);
        },
        20s);
  }

  // The tokens of the run: the page's session and relay tokens, the seeded refresh token and
  // the access token copy the relay bridge keeps.
  std::vector<std::pair<std::string, std::string>> run_tokens(const json& config) const {
    return {{"session token", config.value("token", "")},
            {"relay token", config.value("relay_token", "")},
            {"refresh token", refresh_token_},
            {"access token", trimmed(read_whole_file(app_->folders().support / "auth_token"))}};
  }

  // The CDN is an outside origin: a second machine with a public address, the route to it
  // going through the LAN's gateway.
  corvane::testing::NetnsPair lan_{"remote", {"10.77.13.1/24", "10.77.13.2/24"}, {"10.77.13.5/24", "203.0.113.5/32"}};
  std::optional<corvane::testing::NetnsSandbox::Entered> inside_;
  TempDir root_;
  std::optional<FakeCloudProcess> holder_;  // started inside the namespace
  std::string refresh_token_;
  std::optional<AppUnderTest> app_;
  pid_t service_pid_ = 0;
};

// A FLAC of `seconds` at `path`.
bool make_flac(const fs::path& path, int seconds) {
  fs::create_directories(path.parent_path());
  corvane::fixtures::AudioSpec spec;
  spec.format = corvane::fixtures::AudioFormat::flac;
  spec.seconds = seconds;
  return corvane::fixtures::make_audio_file(path, spec);
}

TEST_F(RemoteAccessEndToEnd, relay_commands_move_a_renderer_and_malformed_texts_run_nothing) {
  if (!lan_.available()) GTEST_SKIP();
  // One library source with one FLAC, and a FLAC beside it that no source holds.
  const fs::path library_file = root_.path() / "music" / "one.flac";
  const fs::path outside_file = root_.path() / "elsewhere" / "two.flac";
  ASSERT_TRUE(make_flac(library_file, 3) && make_flac(outside_file, 3));
  std::ofstream(app_->folders().support / "library_sources.json")
      << json{{"sources", {{{"id", "music"}, {"path", library_file.parent_path().string()}, {"label", "Music"}}}}}.dump();
  const auto cdn_holder =
      corvane::testing::make_inside<FakeCdnProcess>(lan_.peer(), std::vector<std::string>{"--bind", "203.0.113.5"});
  const FakeCdnProcess& cdn = *cdn_holder;
  ASSERT_TRUE(cdn.ready());
  FakeRendererProcess renderer({"--bind", "10.77.13.2", "--name", "Remote", "--udn", "remote-one", "--notify-interval", "1"});
  // Both authorities are trusted: the cloud's and the outside origin's.
  const fs::path trusted = root_.path() / "trusted.pem";
  std::ofstream(trusted) << read_whole_file(cloud().ca_file()) << read_whole_file(cdn.ca_file());
  app_->environment()["SSL_CERT_FILE"] = trusted.string();

  const auto ready = start_and_sign_in("Remote");
  ASSERT_TRUE(ready) << app_->log_tail();
  ASSERT_EQ((*ready)["seed"]["ok"], true) << ready->dump();
  ASSERT_TRUE((*ready)["rendererId"].is_string()) << ready->dump();
  const std::string id = (*ready)["rendererId"];
  const json config = (*ready)["config"]["value"];
  const std::string machine = config.value("machine_id", "");
  ASSERT_FALSE(machine.empty()) << config.dump();
  // The relay session is up within 1 s of the sign-in; the bound is looser for a loaded host.
  const auto signed_in_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(bridge_registered(machine)) << relay_frames(cloud()).dump() << app_->log_tail();
  const auto connect_time = std::chrono::steady_clock::now() - signed_in_at;
  EXPECT_LT(connect_time, 3s) << "the relay connected "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(connect_time).count()
                              << " ms after the sign-in (target 1 s)";
  const auto state = [&] { return renderer.status().value("transport_state", ""); };

  // A track from the outside origin: streamed by the proxy on a LAN address, then PLAYING.
  const json track{{"rendererId", id},   {"uri", cdn.base_url() + "/bytes/400000.flac"},
                   {"title", "One"},     {"artist", "Two"},
                   {"album", "Three"},   {"formatId", 6},
                   {"durationSecs", 200}};
  EXPECT_EQ(relayed(cloud(), machine, "play_uri", track, "c-play"), ok_result("c-play", nullptr));
  ASSERT_TRUE(wait_until([&] { return state() == "PLAYING"; }, 15s)) << renderer.status().dump();
  // The renderer logs its fetch once the proxy's answer head is in, which may come after PLAYING.
  wait_until([&] { return !renderer.events("fetch_start").empty(); }, 15s);
  const auto fetches = renderer.events("fetch_start");
  ASSERT_FALSE(fetches.empty());
  EXPECT_TRUE(fetches.front().value("url", "").starts_with("http://10.77.13.")) << fetches.front().dump();
  EXPECT_NE(fetches.front().value("url", "").find("/stream/"), std::string::npos);

  const json renderer_args{{"rendererId", id}};
  EXPECT_EQ(relayed(cloud(), machine, "pause", renderer_args, "c-pause"), ok_result("c-pause", nullptr));
  EXPECT_TRUE(wait_until([&] { return state() == "PAUSED_PLAYBACK"; }, 5s)) << renderer.status().dump();
  EXPECT_EQ(relayed(cloud(), machine, "resume", renderer_args, "c-resume"), ok_result("c-resume", nullptr));
  EXPECT_TRUE(wait_until([&] { return state() == "PLAYING"; }, 5s)) << renderer.status().dump();
  EXPECT_EQ(relayed(cloud(), machine, "seek", {{"rendererId", id}, {"seconds", 30}}, "c-seek"),
            ok_result("c-seek", nullptr));
  const auto seeks = renderer.actions("Seek");
  ASSERT_FALSE(seeks.empty());
  EXPECT_EQ(seeks.back()["args"].value("Target", ""), "00:00:30");

  // Malformed texts while it plays: no correlation id, a numeric command, no JSON. None runs
  // or is answered; the command after them is.
  const int pauses_before = renderer.action_count("Pause");
  const std::size_t results_before = results_in(relay_frames(cloud()));
  const std::string args_text = renderer_args.dump();
  for (const std::string& text :
       {R"({"type":"transport_command","command":"pause","args":)" + args_text + "}",
        R"({"type":"transport_command","command":7,"correlation_id":"c-bad","args":)" + args_text + "}",
        std::string("pause ") + args_text}) {
    ASSERT_FALSE(cloud().control("/_control/relay/raw?machine=" + query_escaped(machine) + "&text=" + query_escaped(text))
                     .is_null());
  }
  EXPECT_EQ(transport_state_of(relayed(cloud(), machine, "get_transport_info", renderer_args, "c-after-bad")),
            "PLAYING");
  EXPECT_EQ(renderer.action_count("Pause"), pauses_before);
  EXPECT_EQ(results_in(relay_frames(cloud())), results_before + 1) << relay_frames(cloud()).dump();

  EXPECT_EQ(relayed(cloud(), machine, "set_volume", {{"rendererId", id}, {"volume", 30}}, "c-volume"),
            ok_result("c-volume", nullptr));
  EXPECT_TRUE(wait_until([&] { return renderer.status().value("volume", -1) == 30; }, 5s)) << renderer.status().dump();
  EXPECT_EQ(relayed(cloud(), machine, "get_volume", renderer_args, "c-get-volume"), ok_result("c-get-volume", 30));
  EXPECT_EQ(relayed(cloud(), machine, "stop", renderer_args, "c-stop"), ok_result("c-stop", nullptr));
  EXPECT_TRUE(wait_until([&] { return state() == "STOPPED"; }, 5s)) << renderer.status().dump();
  EXPECT_EQ(transport_state_of(relayed(cloud(), machine, "get_transport_info", renderer_args, "c-info")), "STOPPED");

  // A file outside the library is refused before anything is registered or handed out.
  const int uris_before = renderer.action_count("SetAVTransportURI");
  const json refused = relayed(cloud(), machine, "play_local_file",
                               {{"rendererId", id}, {"filePath", outside_file.string()}}, "c-outside");
  EXPECT_EQ(refused, (json{{"correlation_id", "c-outside"}, {"error", corvane::playback::kOutsideLibraryError},
                           {"ok", false}, {"type", "transport_result"}}));
  EXPECT_EQ(renderer.action_count("SetAVTransportURI"), uris_before);

  // The library file: the renderer fetches every byte of it through the proxy.
  const json local = relayed(cloud(), machine, "play_local_file",
                             {{"rendererId", id}, {"filePath", library_file.string()}, {"title", "Local"},
                              {"artist", "Two"}, {"album", "Three"}, {"durationSecs", 3}},
                             "c-local");
  ASSERT_EQ(local.value("ok", false), true) << local.dump();
  EXPECT_EQ(local["result"].value("success", false), true) << local.dump();
  EXPECT_TRUE(local["result"].value("streamHost", "").starts_with("10.77.13.")) << local.dump();
  EXPECT_TRUE(wait_until([&] { return state() == "PLAYING"; }, 15s)) << renderer.status().dump();
  const auto file_size = fs::file_size(library_file);
  EXPECT_TRUE(wait_until(
      [&] {
        for (const auto& fetched : renderer.events("fetch_end")) {
          if (fetched.value("bytes", std::uint64_t{0}) == file_size) return true;
        }
        return false;
      },
      15s))
      << json(renderer.events("fetch_start")).dump() << json(renderer.events("fetch_end")).dump();

  expect_no_token_in_logs(app_logs(*app_, root_.path() / "a"), run_tokens(config));
}

TEST_F(RemoteAccessEndToEnd, the_app_tunnel_publishes_the_proxy_once_and_shutdown_leaves_no_client) {
  if (!lan_.available()) GTEST_SKIP();
  // The client, extracted in the data folder, gives its URL only once the page listens.
  const fs::path client = app_->folders().support / "cloudflared";
  fs::copy_file(FAKE_TUNNEL_BINARY, client);
  fs::permissions(client, fs::perms::owner_all);
  const fs::path publish = root_.path() / "publish";
  std::ofstream(root_.path() / "tunnel-script") << "after_file:" << publish.string() << "\n";
  app_->environment()["FAKE_TUNNEL_DOMAIN"] = kTunnelDomain;
  app_->environment()["FAKE_TUNNEL_SCRIPT"] = (root_.path() / "tunnel-script").string();
  app_->environment()["FAKE_TUNNEL_STARTS"] = (root_.path() / "starts.jsonl").string();
  const auto starts = [&] {
    std::vector<json> found;
    std::ifstream in(root_.path() / "starts.jsonl");
    for (std::string line; std::getline(in, line);) found.push_back(json::parse(line));
    return found;
  };

  // One library source with one FLAC, and a FLAC beside it that no source holds.
  const fs::path library_file = root_.path() / "music" / "one.flac";
  const fs::path outside_file = root_.path() / "elsewhere" / "two.flac";
  ASSERT_TRUE(make_flac(library_file, 2) && make_flac(outside_file, 2));
  std::ofstream(app_->folders().support / "library_sources.json")
      << json{{"sources", {{{"id", "music"}, {"path", library_file.parent_path().string()}, {"label", "Music"}}}}}.dump();

  const auto ready = start_and_sign_in("");
  ASSERT_TRUE(ready) << app_->log_tail();
  const json config = (*ready)["config"]["value"];
  ASSERT_TRUE(bridge_registered(config.value("machine_id", ""))) << app_->log_tail();
  const std::uint16_t port = config.value("port", std::uint16_t{0});
  ASSERT_NE(port, 0) << config.dump();
  std::ofstream(publish) << "go\n";
  const auto tunnel_records = [&] {
    std::vector<json> found;
    for (auto& record : cloud().events("machine_record")) {
      if (record.value("route", "") == "tunnel-register") found.push_back(std::move(record));
    }
    return found;
  };
  ASSERT_TRUE(wait_until([&] { return !tunnel_records().empty(); }, 20s)) << app_->log_tail();

  const auto started = starts();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["argv"], (json{"tunnel", "--url", "http://127.0.0.1:" + std::to_string(port)}));
  const std::string url = started[0]["url"];
  EXPECT_EQ(tunnel_records()[0]["body"]["tunnel_url"], url);
  app_->reports().add_page("/go/tunnel", "");
  const auto published = report("/tunnel", 30s);
  ASSERT_TRUE(published);
  EXPECT_EQ((*published)["heard"], (json{url}));
  EXPECT_EQ((*published)["url"], (json{{"ok", true}, {"value", url}}));

  // A remote client: the tunnel forwards its loopback port to the proxy.
  corvane::HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(started[0]["forward_port"].get<int>()) + "/api/health";
  request.total_timeout = 5s;
  const auto health = corvane::HttpClient().send(std::move(request));
  ASSERT_TRUE(health && health->status == 200);
  EXPECT_EQ(json::parse(health->body).value("tunnel_active", false), true) << health->body;

  // It registers a file of the library, naming this machine, and fetches it through the
  // tunnel with the URL it is given; the file outside the library is refused.
  const std::string forward = "http://127.0.0.1:" + std::to_string(started[0]["forward_port"].get<int>());
  const auto register_file = [&](const fs::path& file) {
    corvane::HttpRequest post;
    post.method = corvane::HttpMethod::post;
    post.url = forward + "/api/register-file";
    post.headers.push_back({"Content-Type", "application/json"});
    post.body = json{{"file_path", file.string()}, {"machine_id", config.value("machine_id", "")}}.dump();
    post.total_timeout = 5s;
    return corvane::HttpClient().send(std::move(post));
  };
  const auto registered = register_file(library_file);
  ASSERT_TRUE(registered) << registered.error().message;
  ASSERT_EQ(registered->status, 200) << registered->body << app_->log_tail();
  const std::string stream_url = json::parse(registered->body).value("url", "");
  ASSERT_TRUE(stream_url.starts_with(url + "/stream/")) << registered->body;
  corvane::HttpRequest fetch;
  fetch.url = forward + stream_url.substr(url.size());
  fetch.total_timeout = 10s;
  const auto fetched = corvane::HttpClient().send(std::move(fetch));
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->status, 200);
  EXPECT_EQ(fetched->body, read_whole_file(library_file));
  const auto refused = register_file(outside_file);
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(refused->status, 403);

  app_->reports().add_page("/go/shutdown", "");
  const auto shut = report("/shutdown", 30s);
  ASSERT_TRUE(shut);
  EXPECT_EQ((*shut)["shutdown"], (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ((*shut)["url"], (json{{"ok", true}, {"value", nullptr}}));
  const pid_t client_pid = started[0]["pid"].get<pid_t>();
  EXPECT_TRUE(wait_until([&] { return ::kill(client_pid, 0) != 0 && errno == ESRCH; }, 10s))
      << "the tunnel client still runs";
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(starts().size(), 1u) << "a client was started again after the shutdown";

  expect_no_token_in_logs(app_logs(*app_, root_.path() / "a"), run_tokens(config));
}

// Gone, or a zombie that nobody reaps: an orphan goes to the machine's first process.
bool process_ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  return close == std::string::npos || (close + 2 < text.size() && text[close + 2] == 'Z');
}

// The sign-in's lines of both programs' log, for a failure's message.
std::string refresh_lines(const std::string& log) {
  std::string lines;
  std::size_t at = 0;
  while (at < log.size()) {
    const std::size_t end = std::min(log.find('\n', at), log.size());
    const std::string_view line(log.data() + at, end - at);
    if (line.find("[Auth") != std::string_view::npos || line.find("[TokenRefresh]") != std::string_view::npos ||
        line.find("refresh") != std::string_view::npos) {
      lines.append(line).push_back('\n');
    }
    at = end + 1;
  }
  return lines;
}

// The app's tunnel client never outlives the app: SIGTERM and SIGINT take the exit path that
// stops it, and an app killed outright takes its client along.
TEST_F(RemoteAccessEndToEnd, the_app_tunnel_client_ends_with_the_app_however_the_app_ends) {
  if (!lan_.available()) GTEST_SKIP();
  const fs::path client = app_->folders().support / "cloudflared";
  fs::copy_file(FAKE_TUNNEL_BINARY, client);
  fs::permissions(client, fs::perms::owner_all);
  const fs::path starts_file = root_.path() / "starts.jsonl";
  app_->environment()["FAKE_TUNNEL_DOMAIN"] = kTunnelDomain;
  app_->environment()["FAKE_TUNNEL_STARTS"] = starts_file.string();
  struct Case {
    const char* name;
    int signal;
    bool exit_path;
  };
  std::size_t run = 0;
  for (const Case& c : {Case{"SIGTERM", SIGTERM, true}, Case{"SIGINT", SIGINT, true}, Case{"SIGKILL", SIGKILL, false}}) {
    SCOPED_TRACE(c.name);
    const std::size_t registered = requests_to(cloud(), "/api/library/tunnel").size();
    app_->start("<!doctype html><html><head><title>Corvane</title></head><body>idle</body></html>",
                std::string("run-") + c.name);
    ASSERT_TRUE(wait_until([&] { return requests_to(cloud(), "/api/library/tunnel").size() > registered; }, 90s))
        << app_->log_tail();
    const auto starts = tunnel_starts(starts_file);
    ASSERT_EQ(starts.size(), ++run);
    const pid_t client_pid = starts.back()["pid"].get<pid_t>();
    const std::size_t log_before = app_->log().size();

    ASSERT_EQ(::kill(app_->app().pid(), c.signal), 0);
    if (c.exit_path) {
      // An orderly end is the exit path's own, with status 0, and prompt: nothing it waits for
      // (the start-up's first-paint gate of 20 s, its manifest fetch to a host that never
      // resolves here) holds it. A hung exit is ended by the app's alarm with SIGALRM instead.
      const auto signalled = std::chrono::steady_clock::now();
      const std::optional<int> status = app_->app().wait_for_exit(kOrderlyExitBound);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
      ASSERT_EQ(status, std::optional<int>(0))
          << (app_->app().running() ? "the app still runs after " : "the app ended without status 0 after ")
          << took.count() << " ms\n" << app_->log_tail();
    } else {
      ASSERT_TRUE(wait_until([&] { return !app_->app().running(); }, 30s)) << "the app still runs";
    }
    EXPECT_TRUE(wait_until([&] { return process_ended(client_pid); }, 10s)) << "the tunnel client still runs";
    if (!process_ended(client_pid)) ::kill(client_pid, SIGKILL);
    if (c.exit_path) {
      const std::string whole = app_->log();
      const std::string log = whole.size() >= log_before ? whole.substr(log_before) : whole;
      EXPECT_NE(log.find(std::string("[GUI] ") + c.name + " received"), std::string::npos) << log;
      EXPECT_NE(log.find("[Tunnel] cloudflared stopped"), std::string::npos) << log;
    }
  }
}

TEST_F(RemoteAccessEndToEnd, with_the_service_running_the_tunnel_and_its_records_are_the_services) {
  if (!lan_.available()) GTEST_SKIP();
  const fs::path support = app_->folders().support;
  ::setenv("CORVANE_SUPPORT_DIR", support.c_str(), 1);
  // Installed and stopped by a first run, with no tunnel client anywhere yet.
  for (const char* path : {"/installed", "/stopped"}) app_->reports().add_page(path, "ok");
  app_->start(install_page(app_->reports().origin()), "install");
  const auto installed = report("/installed", 90s);
  ASSERT_TRUE(installed) << app_->log_tail();
  ASSERT_EQ(*installed, (json{{"ok", true}, {"value", nullptr}}));
  ASSERT_TRUE(wait_until([] { return corvane::ipc::exchange_line(corvane::daemon::socket_path(), "ping", 2s).ok(); }, 15s));
  app_->reports().add_page("/go/stop", "");
  const auto stopped = report("/stopped", 60s);
  ASSERT_TRUE(stopped) << app_->log_tail();
  ASSERT_EQ(*stopped, (json{{"ok", true}, {"value", nullptr}}));
  app_->stop();
  ASSERT_TRUE(wait_until([] { return !corvane::daemon::running_service_pid(); }, 10s))
      << corvane::daemon::running_service_pid().value_or(0) << "\n" << app_->log_tail();

  // The second run starts the service before its own proxy; both could start the client.
  const fs::path client = support / "cloudflared";
  fs::copy_file(FAKE_TUNNEL_BINARY, client);
  fs::permissions(client, fs::perms::owner_all);
  const fs::path starts_file = root_.path() / "starts.jsonl";
  app_->environment()["FAKE_TUNNEL_DOMAIN"] = kTunnelDomain;
  app_->environment()["FAKE_TUNNEL_STARTS"] = starts_file.string();
  for (const char* path : {"/signed_in", "/tunnel"}) app_->reports().add_page(path, "ok");
  app_->start(service_page(app_->reports().origin(), refresh_token_));
  const auto ready = report("/ready", 90s);
  ASSERT_TRUE(ready) << app_->log_tail();
  const auto pid = corvane::daemon::running_service_pid();
  ASSERT_TRUE(pid) << app_->log_tail();
  service_pid_ = static_cast<pid_t>(*pid);
  ASSERT_TRUE(wait_until([] { return corvane::ipc::exchange_line(corvane::daemon::socket_path(), "ping", 2s).ok(); }, 15s));
  const auto status = corvane::ipc::ServiceClient().query("status");
  ASSERT_TRUE(status) << status.error().message;
  const int service_port = status.value().value("proxy_port", 0);
  const int app_port = (*ready)["config"]["value"].value("port", 0);
  ASSERT_NE(service_port, 0);
  ASSERT_NE(app_port, service_port);

  // One client, on the service's proxy; the URL-time registration goes out before a sign-in.
  ASSERT_TRUE(wait_until([&] { return !requests_to(cloud(), "/api/library/tunnel").empty(); }, 20s))
      << app_->log_tail();
  std::this_thread::sleep_for(2s);  // time enough for a client of the app's own to show
  const auto starts = tunnel_starts(starts_file);
  ASSERT_EQ(starts.size(), 1u) << json(starts).dump();
  EXPECT_EQ(starts[0]["argv"], (json{"tunnel", "--url", "http://127.0.0.1:" + std::to_string(service_port)}));
  const std::string url = starts[0]["url"];

  // The first registration with the live token is refused: the cycle still sends its peer
  // heartbeat, asks the refresh loop for a forced refresh instead of retrying at once, and the
  // cycle after that refresh registers again.
  ASSERT_TRUE(cloud().queue_fault("401", "tunnel-register"));
  app_->reports().add_page("/go/signin", "");
  const auto signed_in = report("/signed_in", 60s);
  ASSERT_TRUE(signed_in) << app_->log_tail();
  ASSERT_EQ((*signed_in)["seed"]["ok"], true) << signed_in->dump();
  // The heartbeat's requests: those with a token (the registrations at URL time had none).
  const auto heartbeat_requests = [&] {
    std::vector<json> found;
    for (auto& event : cloud().events("request")) {
      const std::string path = event.value("path", "");
      if ((path == "/api/library/tunnel" || path == "/api/peers/heartbeat") && event["token_fp"].is_string()) {
        found.push_back(std::move(event));
      }
    }
    return found;
  };
  ASSERT_TRUE(wait_until([&] { return heartbeat_requests().size() >= 3; }, 90s)) << app_->log_tail();
  const auto sequence = heartbeat_requests();
  const json& refused = sequence[0];
  EXPECT_EQ(refused.value("path", ""), "/api/library/tunnel");
  EXPECT_EQ(refused["outcome"], 401);
  ASSERT_TRUE(refused["token_fp"].is_string()) << refused.dump();
  // Then a heartbeat and a registration that the backend takes, in whichever order the
  // forced refresh and the heartbeat's own tick come.
  std::set<std::string> accepted;
  for (std::size_t at = 1; at < 3; ++at) {
    if (sequence[at]["outcome"] == 200) accepted.insert(sequence[at].value("path", ""));
  }
  EXPECT_EQ(accepted, (std::set<std::string>{"/api/library/tunnel", "/api/peers/heartbeat"})) << json(sequence).dump();
  // The service's log reaches its file a moment after the requests it tells of.
  std::string text_log;
  std::size_t forced = std::string::npos;
  wait_until([&] {
    text_log = app_->log();
    forced = text_log.find("[TokenRefresh] 401 detected \u2014 forcing refresh (tunnel register)");
    return forced != std::string::npos && text_log.find("401 signal \u2014 forcing refresh", forced) != std::string::npos;
  }, 30s);
  ASSERT_NE(forced, std::string::npos) << app_->log_tail();
  EXPECT_NE(text_log.find("401 signal \u2014 forcing refresh", forced), std::string::npos)
      << "the refresh loop never took the forced refresh";
  // Every record the service kept went with a live access token, the refused one among them.
  const auto records = cloud().events("machine_record");
  std::size_t authorized = 0;
  for (const auto& record : records) {
    if (!record.value("has_auth", false)) continue;
    EXPECT_TRUE(record.value("authorized", false)) << record.dump();
    authorized += 1;
  }
  EXPECT_GE(authorized, 2u) << json(records).dump();
  // The refresh the 401 forced may have stored a newer record by now, so the refused token is
  // looked for among them, not in the last one.
  EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                          [&](const json& record) { return record["token_fp"] == refused["token_fp"]; }))
      << "no record went with the refused token: " << json(records).dump();
  json registration;
  for (const auto& record : records) {
    if (record.value("route", "") == "tunnel-register" && record.value("has_auth", false)) registration = record;
  }
  EXPECT_EQ(registration["body"],
            (json{{"machine_id", (*ready)["config"]["value"].value("machine_id", "")}, {"tunnel_url", url}}));

  // The app has no tunnel of its own; the service answers its URL.
  app_->reports().add_page("/go/tunnel", "");
  const auto tunnel = report("/tunnel", 30s);
  ASSERT_TRUE(tunnel);
  EXPECT_EQ((*tunnel)["app"], (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ((*tunnel)["service"], (json{{"ok", true}, {"value", url}}));

  // Shutdown with a backend that never answers the unregister: within 3 s it gives up, then
  // the client goes.
  ASSERT_TRUE(cloud().queue_fault("stall", "peer-unregister"));
  // The refresh the 401 forced gives the service an access token of its own, never the refused
  // one back; that token becomes the one the service holds (and unregisters with). The log line
  // above only marks the force as taken: the refresh itself runs on the loop's next turn, and
  // its token is on disk a moment before the service holds it.
  const auto held_fp = [] {
    const auto reply = corvane::ipc::ServiceClient().query("ensure_fresh_token");
    if (!reply || !reply.value().contains("access_token")) return std::string();
    return corvane::hash::token_fingerprint(reply.value().value("access_token", ""));
  };
  EXPECT_TRUE(wait_until([&] { const std::string held = held_fp(); return !held.empty() && held != refused["token_fp"]; }, 60s))
      << "the forced refresh handed back the token the 401 refused\n"
      << refresh_lines(app_->log());
  const pid_t client_pid = starts[0]["pid"].get<pid_t>();
  const std::size_t unregisters_before = requests_to(cloud(), "/api/peers/unregister").size();  // the first run's
  const auto stopped_at = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(service_pid_, SIGTERM), 0);
  ASSERT_TRUE(wait_until([&] { return ::kill(client_pid, 0) != 0 && errno == ESRCH; }, 15s))
      << "the tunnel client still runs" << app_->log_tail();
  const auto client_gone = std::chrono::steady_clock::now() - stopped_at;
  const auto unregisters = requests_to(cloud(), "/api/peers/unregister");
  ASSERT_EQ(unregisters.size(), unregisters_before + 1);
  // A later refresh may have replaced the token read above by now: what matters is that the
  // unregister never goes with the one the 401 refused.
  EXPECT_NE(unregisters.back()["token_fp"], refused["token_fp"]) << "the unregister went with the refused token";
  EXPECT_GE(client_gone, 2500ms) << "the client went before the unregister had its time";
  EXPECT_LT(client_gone, 6s) << "the unregister waited "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(client_gone).count()
                             << " ms (bound 3 s)";
  EXPECT_EQ(tunnel_starts(starts_file).size(), 1u);

  expect_no_token_in_logs(app_logs(*app_, root_.path() / "a"), run_tokens((*ready)["config"]["value"]));
}

}  // namespace
