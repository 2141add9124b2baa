// Transport commands and monitors, measured.
//
// 1. Round trips: the page of a running corvane-connector (private X display, network
//    namespace of its own) plays a library track on a fake renderer found by discovery, then
//    repeats pause, play, seek, set_volume and stop; each is timed from the page's invoke to
//    its answer and to the arrival of its SOAP action at the fake (set_volume minus its 150 ms
//    coalescing). Beside them, in the same run, the same SOAP action sent by curl straight to
//    the fake. Medians and 95th percentiles.
// 2. Monitor cost with 20 fake renderers: the app's 20 volume monitors (the whole app process,
//    over a minute), and 20 transport monitor loops run here against 20 playing fakes: CPU ms
//    per renderer per minute and wake-ups (context switches) per minute.
//
//   transport_bench [rounds (default 40)] [seconds per cost run (default 60)]
//
// Needs root (network namespaces), Xvfb, ffmpeg and curl.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/audio_fixtures.hpp"
#include "peers/fake_renderer_process.hpp"
#include "support/connector_harness.hpp"
#include "support/netns_sandbox.hpp"
#include "transport/transport_monitor.hpp"
#include "transport/transport_tasks.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"
#include "state/app_state_lock.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace corvane::test_support;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

struct Stats {
  double median = 0;
  double p95 = 0;
};

Stats stats_of(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * static_cast<double>(samples.size())))];
  };
  return {at(0.5), at(0.95)};
}

std::string connector_binary() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return (self.parent_path().parent_path() / "app" / "corvane-connector").string();
}

bool run_curl(const std::vector<std::string>& arguments) {
  std::vector<std::string> all = {"curl", "-s", "-S", "-o", "/dev/null", "--max-time", "5"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : all) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool curl_action(const std::string& url, const std::string& service, const std::string& action,
                 const std::string& arguments) {
  const std::string body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" + action + " xmlns:u=\"" + service +
      "\">" + arguments + "</u:" + action + "></s:Body></s:Envelope>";
  return run_curl({"-X", "POST", "-H", "Content-Type: text/xml; charset=\"utf-8\"", "-H",
                   "SOAPACTION: \"" + service + "#" + action + "\"", "--data-binary", body, url});
}

constexpr const char* kAvt = "urn:schemas-upnp-org:service:AVTransport:1";
constexpr const char* kRc = "urn:schemas-upnp-org:service:RenderingControl:1";

std::string round_trip_page(const std::string& report_origin, const std::string& flac, int rounds) {
  return R"(<!doctype html><html><body><script>
(async function () {
  const IPC = window.__CORVANE_IPC__;
  const sleep = function (ms) { return new Promise(function (done) { setTimeout(done, ms); }); };
  let playing = false;
  IPC.listen('transport-state-changed', function (e) { if (e.payload.state === 'PLAYING') playing = true; });
  let id = null;
  while (!id) {
    const list = await IPC.invoke('get_renderers', {});
    for (const r of list) if (r.name === 'Bench') id = r.id;
    if (!id) await sleep(300);
  }
  await IPC.invoke('play_local_file', { filePath: ')" + flac + R"(', rendererId: id, title: 'B', artist: 'B',
                                         album: 'B', durationSecs: 60 });
  while (!playing) await sleep(100);
  const samples = [];
  async function timed(name, args) {
    const t = Date.now();
    const start = performance.now();
    await IPC.invoke(name, args);
    samples.push({ name: name, t: t, ms: performance.now() - start });
  }
  for (let i = 0; i < )" + std::to_string(rounds) + R"(; ++i) {
    await timed('pause', { rendererId: id });
    await sleep(50);
    await timed('play', { rendererId: id });
    await sleep(50);
    await timed('seek', { rendererId: id, seconds: 10 + (i % 20) });
    await sleep(50);
    await timed('set_volume', { rendererId: id, volume: 20 + (i % 30) });
    await sleep(400);
    await timed('stop', { rendererId: id });
    await sleep(50);
    await IPC.invoke('play', { rendererId: id });
    await sleep(100);
  }
  location.href = ')" + report_origin + R"(/report?samples=' + encodeURIComponent(JSON.stringify(samples));
})();
</script></body></html>)";
}

void round_trips(int rounds) {
  corvane::testing::NetnsSandbox sandbox("bench-transport", {"10.77.8.1/24", "10.77.8.2/24"});
  if (!sandbox.available()) {
    std::printf("round trips: skipped (network namespaces need root)\n");
    return;
  }
  corvane::testing::NetnsSandbox::Entered inside(sandbox);
  TempDir root;
  VirtualDisplay display(root.path());
  if (!display.ok()) {
    std::printf("round trips: skipped (Xvfb did not start)\n");
    return;
  }
  ConnectorFolders folders(root.path() / "app");
  const fs::path music = root.path() / "music";
  corvane::fixtures::AudioSpec spec;
  spec.seconds = 60;
  if (!corvane::fixtures::make_audio_file(music / "bench.flac", spec)) {
    std::printf("round trips: skipped (needs ffmpeg)\n");
    return;
  }
  std::ofstream(folders.support / "library_sources.json")
      << json{{"sources", {{{"id", "music"}, {"path", music.string()}, {"label", "Music"}}}}}.dump();
  corvane::FakeRendererProcess fake({"--bind", "10.77.8.2", "--name", "Bench", "--notify-interval", "1"});
  PageServer reports;
  reports.add_page("/report", "<!doctype html><p>done</p>");
  std::ofstream(folders.bundle / "index.html") << round_trip_page(reports.origin(), (music / "bench.flac").string(), rounds);
  ChildProcess connector = ChildProcess::start({connector_binary()}, folders.environment(display.name()),
                                               root.path() / "connector.out", root.path() / "connector.err");
  if (!wait_until([&] { return reports.query_value("/report", "samples").has_value(); }, 600s)) {
    std::printf("round trips: the page did not report\n");
    return;
  }
  const json samples = json::parse(*reports.query_value("/report", "samples"));
  const std::map<std::string, std::string> action_of = {
      {"pause", "Pause"}, {"play", "Play"}, {"seek", "Seek"}, {"stop", "Stop"}, {"set_volume", "SetVolume"}};
  const auto actions = fake.events("action");
  std::map<std::string, std::vector<double>> answer_ms;
  std::map<std::string, std::vector<double>> arrival_ms;
  for (const auto& sample : samples) {
    const std::string name = sample["name"];
    answer_ms[name].push_back(sample["ms"].get<double>());
    const auto invoked = sample["t"].get<std::int64_t>();
    for (const auto& action : actions) {
      if (action["action"] != action_of.at(name) || action["unix_ms"].get<std::int64_t>() < invoked) continue;
      double lag = static_cast<double>(action["unix_ms"].get<std::int64_t>() - invoked);
      if (name == "set_volume") lag -= 150;
      arrival_ms[name].push_back(lag);
      break;
    }
  }
  const std::string control = fake.base_url() + "/AVTransport/control";
  const std::string volume = fake.base_url() + "/RenderingControl/control";
  std::map<std::string, std::vector<double>> curl_ms;
  for (int i = 0; i < rounds; ++i) {
    const auto timed = [&](const std::string& name, const std::string& url, const char* service,
                           const std::string& action, const std::string& arguments) {
      const auto start = Clock::now();
      if (curl_action(url, service, action, arguments)) {
        curl_ms[name].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    };
    timed("pause", control, kAvt, "Pause", "<InstanceID>0</InstanceID>");
    timed("play", control, kAvt, "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>");
    timed("seek", control, kAvt, "Seek", "<InstanceID>0</InstanceID><Unit>REL_TIME</Unit><Target>00:00:15</Target>");
    timed("set_volume", volume, kRc, "SetVolume",
          "<InstanceID>0</InstanceID><Channel>Master</Channel><DesiredVolume>25</DesiredVolume>");
    timed("stop", control, kAvt, "Stop", "<InstanceID>0</InstanceID>");
    timed("play_again", control, kAvt, "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>");
  }
  std::printf("round trips (%d each), ms: invoke->answer | invoke->action at the fake | curl, median / p95\n", rounds);
  for (const char* name : {"pause", "play", "seek", "set_volume", "stop"}) {
    const Stats answer = stats_of(answer_ms[name]);
    const Stats arrival = stats_of(arrival_ms[name]);
    const Stats curl = stats_of(curl_ms[name]);
    std::printf("  %-10s %6.1f / %6.1f | %6.1f / %6.1f | %6.1f / %6.1f   (answer minus curl at the median: %+.1f)\n",
                name, answer.median, answer.p95, arrival.median, arrival.p95, curl.median, curl.p95,
                answer.median - curl.median);
  }
}

struct ProcessCost {
  double cpu_ms = 0;
  std::uint64_t switches = 0;
};

ProcessCost cost_of_process(pid_t pid) {
  ProcessCost cost;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    std::vector<std::string> values;
    while (fields >> field) values.push_back(field);
    // utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
    if (values.size() > 12) {
      cost.cpu_ms = (std::stod(values[11]) + std::stod(values[12])) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        cost.switches += std::stoull(line.substr(line.find(':') + 1));
      }
    }
  }
  return cost;
}

ProcessCost cost_of_self() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + t.tv_usec / 1000.0; };
  return {ms(usage.ru_utime) + ms(usage.ru_stime), static_cast<std::uint64_t>(usage.ru_nvcsw + usage.ru_nivcsw)};
}

void print_cost(const char* what, const ProcessCost& before, const ProcessCost& after, int renderers, double seconds) {
  const double minutes = seconds / 60.0;
  std::printf("  %-42s %6.2f CPU ms per renderer-minute, %7.1f wake-ups per minute (%5.1f per renderer)\n", what,
              (after.cpu_ms - before.cpu_ms) / renderers / minutes,
              static_cast<double>(after.switches - before.switches) / minutes,
              static_cast<double>(after.switches - before.switches) / minutes / renderers);
}

void app_volume_monitors(int seconds) {
  constexpr int kRenderers = 20;
  std::vector<std::string> addresses = {"10.77.9.1/24"};
  for (int i = 0; i < kRenderers; ++i) addresses.push_back("10.77.9." + std::to_string(i + 2) + "/24");
  corvane::testing::NetnsSandbox sandbox("bench-monitors", addresses);
  if (!sandbox.available()) {
    std::printf("  app volume monitors: skipped (network namespaces need root)\n");
    return;
  }
  corvane::testing::NetnsSandbox::Entered inside(sandbox);
  TempDir root;
  VirtualDisplay display(root.path());
  if (!display.ok()) return;
  ConnectorFolders folders(root.path() / "app");
  std::ofstream(folders.bundle / "index.html") << "<!doctype html><html><body>idle</body></html>";
  std::vector<std::unique_ptr<corvane::FakeRendererProcess>> fakes;
  for (int i = 0; i < kRenderers; ++i) {
    fakes.push_back(std::make_unique<corvane::FakeRendererProcess>(std::vector<std::string>{
        "--bind", "10.77.9." + std::to_string(i + 2), "--name", "Cost " + std::to_string(i), "--udn",
        "cost-" + std::to_string(i), "--notify-interval", "30"}));
  }
  ChildProcess connector = ChildProcess::start({connector_binary()}, folders.environment(display.name()),
                                               root.path() / "connector.out", root.path() / "connector.err");
  const bool all_polled = wait_until(
      [&] {
        return std::all_of(fakes.begin(), fakes.end(), [](const auto& fake) { return fake->action_count("GetVolume") > 0; });
      },
      120s);
  if (!all_polled) {
    std::printf("  app volume monitors: not every renderer was polled\n");
    return;
  }
  std::this_thread::sleep_for(10s);  // discovery's start-up burst is over
  const ProcessCost before = cost_of_process(connector.pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const ProcessCost after = cost_of_process(connector.pid());
  print_cost("app, 20 volume monitors (whole process)", before, after, kRenderers, seconds);
}

void harness_transport_monitors(int seconds) {
  constexpr int kRenderers = 20;
  std::vector<std::unique_ptr<corvane::FakeRendererProcess>> fakes;
  for (int i = 0; i < kRenderers; ++i) {
    fakes.push_back(std::make_unique<corvane::FakeRendererProcess>(
        std::vector<std::string>{"--bind", "127.0.0.1", "--no-ssdp", "--name", "Monitor " + std::to_string(i)}));
    const std::string control = fakes.back()->base_url() + "/AVTransport/control";
    curl_action(control, kAvt, "SetAVTransportURI",
                "<InstanceID>0</InstanceID><CurrentURI>http://127.0.0.1:9/none.flac</CurrentURI><CurrentURIMetaData>"
                "</CurrentURIMetaData>");
    curl_action(control, kAvt, "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>");
  }
  auto state = std::make_shared<corvane::app_state_lock::AppStateLock>(corvane::state::AppStateInner{},
                                                                     corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
  std::vector<corvane::transport_tasks::TaskHandle> tasks;
  for (int i = 0; i < kRenderers; ++i) {
    auto cancellation = std::make_shared<corvane::CancellationToken>();
    auto monitor = std::make_shared<corvane::commands::TransportMonitor>(
        state->transport(), state,
        corvane::commands::TransportMonitorInputs{"monitor-" + std::to_string(i),
                                                  fakes[static_cast<std::size_t>(i)]->base_url() + "/AVTransport/control",
                                                  600, false, false},
        corvane::play_wire::PlayWire::real(cancellation));
    tasks.push_back(state->transport().task_runtime().spawn_stepped(
        "bench monitor", corvane::commands::kMonitorCycle,
        [monitor](const corvane::transport_tasks::TaskHandle&) -> std::optional<std::chrono::milliseconds> {
          if (monitor->cycle() == corvane::commands::TransportMonitor::Next::Continue) {
            return corvane::commands::kMonitorCycle;
          }
          return std::nullopt;
        }));
  }
  std::this_thread::sleep_for(5s);
  const ProcessCost before = cost_of_self();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const ProcessCost after = cost_of_self();
  for (auto& task : tasks) task.abort();
  print_cost("20 transport monitor loops (this process)", before, after, kRenderers, seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  const int seconds = argc > 2 ? std::max(5, std::atoi(argv[2])) : 60;
  char home[] = "/tmp/corvane-transport-bench-XXXXXX";
  if (::mkdtemp(home) == nullptr) return 1;
  ::setenv("HOME", home, 1);
  round_trips(rounds);
  std::printf("monitor cost over %d s:\n", seconds);
  harness_transport_monitors(seconds);
  app_volume_monitors(seconds);
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return 0;
}
