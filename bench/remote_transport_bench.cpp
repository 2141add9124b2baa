// Remote transport commands, measured against the bare SOAP action.
//
// The real corvane-connector (private X display, network namespace of its own, no service) is
// signed in from its page against the fake cloud; one fake renderer on the LAN plays. Each of
// 200 `get_volume` and 200 alternating `pause`/`play` goes three ways:
//   relay   queued at the fake cloud's relay, timed there from the command's write to the
//           arrival of its result (the app's bridge, its table and the SOAP round trip);
//   tier 1  POST /api/transport/invoke on the app's proxy with the session token, by curl,
//           timed by curl (`%{time_total}`);
//   bare    the same SOAP action straight to the fake, by curl, timed the same way.
// Medians and 95th percentiles; targets: tier 1 within 2 ms of bare, relay within 3 ms.
//
//   remote_transport_bench [count (default 200)]
//
// Needs root (network namespaces), Xvfb and curl.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <thread>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "peers/fake_cloud_process.hpp"
#include "peers/fake_renderer_process.hpp"
#include "support/connector_harness.hpp"
#include "support/netns_sandbox.hpp"

namespace {

using namespace corvane::test_support;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kApiKey = "anon-key-for-remote-bench";
constexpr const char* kAvt = "urn:schemas-upnp-org:service:AVTransport:1";
constexpr const char* kRc = "urn:schemas-upnp-org:service:RenderingControl:1";

struct Stats {
  double median = 0;
  double p95 = 0;
  std::size_t count = 0;
};

Stats stats_of(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * static_cast<double>(samples.size())))];
  };
  return {at(0.5), at(0.95), samples.size()};
}

// One request's time in ms, or the text of its failure.
struct Timed {
  std::optional<double> ms;
  std::string failure;
};

// One curl request, timed by curl (`%{time_total}`); a failure keeps the status and body. The
// arguments are ours (no quote in them), so the shell line is safe.
Timed curl_ms(const std::string& arguments) {
  const std::string line = "curl -s -S --max-time 5 -w '\\n%{http_code} %{time_total}' " + arguments + " 2>&1";
  std::FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return {std::nullopt, "popen failed"};
  std::string output;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
  const int status = ::pclose(pipe);
  const auto last = output.rfind('\n');
  int code = 0;
  double seconds = 0;
  if (status != 0 || last == std::string::npos || std::sscanf(output.c_str() + last + 1, "%d %lf", &code, &seconds) != 2 ||
      code != 200) {
    return {std::nullopt, output};
  }
  return {seconds * 1000.0, {}};
}

std::string soap_arguments(const std::string& url, const std::string& service, const std::string& action,
                           const std::string& arguments) {
  const std::string body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" + action + " xmlns:u=\"" + service +
      "\">" + arguments + "</u:" + action + "></s:Body></s:Envelope>";
  return "-X POST -H 'Content-Type: text/xml; charset=\"utf-8\"' -H 'SOAPACTION: \"" + service + "#" + action +
         "\"' --data-binary '" + body + "' '" + url + "'";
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

// Reads its transport configuration, finds the renderer, signs in and reports.
std::string bench_page(const std::string& report_origin, const std::string& refresh_token) {
  return R"(<!doctype html><html><body><script>
(async function () {
  const ipc = window.__CORVANE_IPC__;
  const sleep = function (ms) { return new Promise(function (done) { setTimeout(done, ms); }); };
  const out = { config: await ipc.invoke('get_ipc_transport_config', {}) };
  while (!out.rendererId) {
    for (const r of await ipc.invoke('get_renderers', {})) if (r.name === 'Bench') out.rendererId = r.id;
    if (!out.rendererId) await sleep(300);
  }
  const nonce = await ipc.invoke('begin_auth_seed_nonce', {});
  out.seed = await ipc.invoke('seed_credentials', { nonce: nonce.nonce, refreshToken: ')" + refresh_token + R"(',
                                                     userId: 'bench-user', email: 'bench@example.test' });
  location.href = ')" + report_origin + R"(/report?out=' + encodeURIComponent(JSON.stringify(out));
})();
</script></body></html>)";
}

// The relay's microseconds for one command, or nothing when no result came.
class RelayClock {
 public:
  RelayClock(const corvane::FakeCloudProcess& cloud, std::string machine) : cloud_(cloud), machine_(std::move(machine)) {}

  Timed run_ms(const std::string& command, const json& args) {
    const std::string id = "bench-" + std::to_string(next_++);
    if (cloud_.control("/_control/relay/command?machine=" + query_escaped(machine_) + "&command=" + command +
                       "&correlation_id=" + id + "&args=" + query_escaped(args.dump()))
            .is_null()) {
      return {std::nullopt, "the relay did not queue the command"};
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      const json frames = cloud_.control("/_control/relay/seen")["frames"];
      for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame) {
        if (!frame->is_object() || frame->value("correlation_id", json()) != id) continue;
        if (frame->value("ok", false) && frame->contains("relay_us")) {
          return {(*frame)["relay_us"].get<double>() / 1000.0, {}};
        }
        return {std::nullopt, frame->dump()};
      }
      // Timing is at the fake, so the poll's pace only sets the run's length; each poll is a
      // connection (and a thread kept to the end) of the fake cloud.
      std::this_thread::sleep_for(10ms);
    }
    return {std::nullopt, "no result in 10 s"};
  }

 private:
  const corvane::FakeCloudProcess& cloud_;
  std::string machine_;
  std::size_t next_ = 0;
};

void print_row(const char* what, const char* way, const Stats& stats) {
  std::printf("  %-10s %-7s %4zu  median %7.2f ms  p95 %7.2f ms\n", what, way, stats.count, stats.median, stats.p95);
}

int run(int count) {
  corvane::testing::NetnsSandbox sandbox("bench-remote", {"10.77.14.1/24", "10.77.14.2/24"});
  if (!sandbox.available()) {
    std::printf("skipped: network namespaces need root\n");
    return 0;
  }
  corvane::testing::NetnsSandbox::Entered inside(sandbox);
  TempDir root;
  VirtualDisplay display(root.path());
  if (!display.ok()) {
    std::printf("skipped: Xvfb did not start\n");
    return 0;
  }
  corvane::FakeCloudProcess cloud({"--auth", "127.0.0.2", "--api", "127.0.0.3", "--apikey", kApiKey});
  if (!cloud.ready()) {
    std::printf("fake-cloud did not start\n");
    return 1;
  }
  corvane::FakeRendererProcess fake({"--bind", "10.77.14.2", "--name", "Bench", "--udn", "remote-bench"});
  const std::string av_control = fake.base_url() + "/AVTransport/control";
  const std::string rc_control = fake.base_url() + "/RenderingControl/control";
  // The fake plays a (never fetched) stream, so Pause and Play are real transitions.
  (void)curl_ms(soap_arguments(av_control, kAvt, "SetAVTransportURI",
                               "<InstanceID>0</InstanceID><CurrentURI>http://10.77.14.1:9/none.flac</CurrentURI>"
                               "<CurrentURIMetaData></CurrentURIMetaData>"));
  (void)curl_ms(soap_arguments(av_control, kAvt, "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>"));

  ConnectorFolders folders(root.path() / "app");
  PageServer reports;
  reports.add_page("/report", "<!doctype html><p>done</p>");
  std::ofstream(folders.bundle / "index.html")
      << bench_page(reports.origin(), cloud.create_family("bench-user", "bench@example.test", 3600s));
  folders.write_pin();
  auto environment = folders.environment(display.name());
  environment["CORVANE_AUTH_ORIGIN"] = cloud.origin("auth");
  environment["CORVANE_AUTH_APIKEY"] = kApiKey;
  environment["CORVANE_API_ORIGIN"] = cloud.origin("api");
  environment["SSL_CERT_FILE"] = cloud.ca_file();
  ChildProcess connector = ChildProcess::start({CORVANE_CONNECTOR_BINARY}, environment, root.path() / "connector.out",
                                               root.path() / "connector.err");
  if (!wait_until([&] { return reports.query_value("/report", "out").has_value() || !connector.running(); }, 180s) ||
      !reports.query_value("/report", "out")) {
    std::printf("the page did not report\n");
    return 1;
  }
  const json out = json::parse(*reports.query_value("/report", "out"));
  const std::string id = out["rendererId"];
  const json& config = out["config"];
  const std::string machine = config["machine_id"];
  if (!wait_until([&] { return cloud.control("/_control/relay/seen")["relay_tokens"].contains(machine); }, 30s)) {
    std::printf("the relay bridge did not connect\n");
    return 1;
  }

  const std::string invoke = "-X POST -H 'Authorization: Bearer " + config["token"].get<std::string>() +
                             "' -H 'Content-Type: application/json' 'http://127.0.0.1:" +
                             std::to_string(config["port"].get<int>()) + "/api/transport/invoke' --data-binary ";
  const json renderer{{"rendererId", id}};
  RelayClock relay(cloud, machine);
  std::map<std::string, std::map<std::string, std::vector<double>>> samples;  // command, way
  std::map<std::string, std::map<std::string, std::pair<int, std::string>>> failures;  // count, first text
  const auto keep = [&](const char* what, const char* way, const Timed& timed) {
    if (timed.ms) return samples[what][way].push_back(*timed.ms);
    auto& [failed, first] = failures[what][way];
    if (failed++ == 0) first = timed.failure;
  };
  for (int i = 0; i < count; ++i) {
    keep("get_volume", "bare",
         curl_ms(soap_arguments(rc_control, kRc, "GetVolume", "<InstanceID>0</InstanceID><Channel>Master</Channel>")));
    keep("get_volume", "tier 1", curl_ms(invoke + "'" + json{{"command", "get_volume"}, {"args", renderer}}.dump() + "'"));
    keep("get_volume", "relay", relay.run_ms("get_volume", renderer));
  }
  // Each way sends a pause and then a play, so that every action is a transition the fake
  // takes (a second Pause is refused).
  const auto soap_transition = [&](bool pause) {
    return curl_ms(soap_arguments(av_control, kAvt, pause ? "Pause" : "Play",
                                  pause ? "<InstanceID>0</InstanceID>" : "<InstanceID>0</InstanceID><Speed>1</Speed>"));
  };
  const auto invoke_transition = [&](const char* command) {
    return curl_ms(invoke + "'" + json{{"command", command}, {"args", renderer}}.dump() + "'");
  };
  for (int i = 0; i < count / 2; ++i) {
    keep("pause/play", "bare", soap_transition(true));
    keep("pause/play", "bare", soap_transition(false));
    keep("pause/play", "tier 1", invoke_transition("pause"));
    keep("pause/play", "tier 1", invoke_transition("play"));
    keep("pause/play", "relay", relay.run_ms("pause", renderer));
    keep("pause/play", "relay", relay.run_ms("play", renderer));
  }

  std::printf("remote transport, %d of each, one fake renderer (relay timed at the fake cloud; tier 1 and bare by curl)\n",
              count);
  for (const char* what : {"get_volume", "pause/play"}) {
    const Stats bare = stats_of(samples[what]["bare"]);
    const Stats tier1 = stats_of(samples[what]["tier 1"]);
    const Stats relayed = stats_of(samples[what]["relay"]);
    for (const auto& [way, failed] : failures[what]) {
      std::printf("  %-10s %-7s %d failed, the first: %s\n", what, way.c_str(), failed.first, failed.second.c_str());
    }
    print_row(what, "bare", bare);
    print_row(what, "tier 1", tier1);
    print_row(what, "relay", relayed);
    std::printf("  %-10s tier 1 - bare: median %+.2f ms (target <= 2), p95 %+.2f ms; relay - bare: median %+.2f ms "
                "(target <= 3), p95 %+.2f ms\n",
                what, tier1.median - bare.median, tier1.p95 - bare.p95, relayed.median - bare.median,
                relayed.p95 - bare.p95);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  return run(count);
}
