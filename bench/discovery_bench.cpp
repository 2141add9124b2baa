// Discovery against fake renderers (bench/discovery/run.sh builds and runs it): the time from
// the start of discovery until every renderer is registered (1, 10 and 50 renderers), the CPU
// the discovery tasks use while idle, what sweeping a quiet /24 costs, and what the whole app
// costs at rest there. Discovery searches and sweeps its networks, so it runs only inside a
// network namespace of its own, carrying 10.77.1.1-60/24, or a quiet /24 of a veth pair.
// FAKE_RENDERER names the fake renderer binary.
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/child_process.hpp"
#include "../tests/support/netns_sandbox.hpp"
#include "state/app_state_lock.hpp"
#include "common/runtime.hpp"
#include "ipc/events.hpp"
#include "discovery/discovery_cycle.hpp"
#include "../tests/support/renderer_probes_without_raat.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"
// Last: Xlib's headers, which the harness pulls in, define macros the headers above would see.
#include "../tests/support/connector_harness.hpp"

namespace {

using namespace corvane;
using namespace std::chrono_literals;

const testing::NetnsSandbox& sandbox() {
  static const testing::NetnsSandbox sandbox("bench-disc", [] {
    std::vector<std::string> addresses;
    for (int host = 1; host <= 60; ++host) addresses.push_back("10.77.1." + std::to_string(host) + "/24");
    return addresses;
  }());
  return sandbox;
}

// Moves the benchmark's thread into the namespace (renderers and discovery threads started from
// it follow); nothing, with the reason given to the benchmark, when that cannot be done.
std::unique_ptr<testing::NetnsSandbox::Entered> enter_namespace(benchmark::State& bench) {
  if (!sandbox().available()) {
    bench.SkipWithError("network namespaces need root (ip netns add failed): discovery is never run on this "
                        "machine's own network");
    return nullptr;
  }
  auto inside = std::make_unique<testing::NetnsSandbox::Entered>(sandbox());
  if (!inside->inside()) {
    bench.SkipWithError("cannot enter the network namespace");
    return nullptr;
  }
  return inside;
}

std::vector<std::unique_ptr<testing::ChildProcess>> start_renderers(int count) {
  const char* binary = std::getenv("FAKE_RENDERER");
  std::vector<std::unique_ptr<testing::ChildProcess>> renderers;
  for (int i = 0; i < count; ++i) {
    const std::string address = "10.77.1." + std::to_string(i + 2);
    renderers.push_back(std::make_unique<testing::ChildProcess>(std::vector<std::string>{
        binary ? binary : "fake-renderer", "--bind", address, "--name", "Bench " + std::to_string(i), "--udn",
        "bench-" + std::to_string(i)}));
    renderers.back()->read_line(std::chrono::seconds(10));
  }
  return renderers;
}

std::size_t registered(app_state_lock::AppStateLock& state) {
  auto locked = state.lock();
  return locked.value()->renderers.size();
}

struct RunningDiscovery {
  std::shared_ptr<runtime::Runtime> rt = std::make_shared<runtime::Runtime>(
      runtime::Options{.worker_threads = 2, .blocking_threads = 4, .name = "bench-disc"});
  std::shared_ptr<app_state_lock::AppStateLock> state =
      std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
  RunningDiscovery() {
    upnp::discovery_loop(upnp::DiscoveryContext{rt, std::make_shared<events::RecordingEventEmitter>(), state,
                                                upnp::no_discovery_listener(), corvane::testing::renderer_probes_without_raat(raat_code_signing::records_of(*state)),
                                                {}});
  }
  ~RunningDiscovery() { rt->shutdown(); }
};

void BM_TimeUntilAllRegistered(benchmark::State& bench) {
  const auto inside = enter_namespace(bench);
  if (!inside) return;
  const int count = static_cast<int>(bench.range(0));
  for (auto _ : bench) {
    auto renderers = start_renderers(count);
    const auto start = std::chrono::steady_clock::now();
    RunningDiscovery discovery;
    while (registered(*discovery.state) < static_cast<std::size_t>(count) &&
           std::chrono::steady_clock::now() - start < 120s) {
      std::this_thread::sleep_for(10ms);
    }
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    bench.SetIterationTime(elapsed.count());
    bench.counters["registered"] = static_cast<double>(registered(*discovery.state));
  }
}
BENCHMARK(BM_TimeUntilAllRegistered)->Arg(1)->Arg(10)->Arg(50)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Ten renderers registered, the burst over: ten seconds of maintenance, scaled to a minute.
void BM_IdleLoopCpu(benchmark::State& bench) {
  const auto inside = enter_namespace(bench);
  if (!inside) return;
  for (auto _ : bench) {
    auto renderers = start_renderers(10);
    RunningDiscovery discovery;
    const auto start = std::chrono::steady_clock::now();
    while (registered(*discovery.state) < 10 && std::chrono::steady_clock::now() - start < 60s) {
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(15s);
    const double before = process_cpu_seconds();
    std::this_thread::sleep_for(10s);
    const double used = process_cpu_seconds() - before;
    bench.SetIterationTime(10.0);
    bench.counters["cpu_ms_per_minute"] = used * 6.0 * 1000.0;
  }
}
BENCHMARK(BM_IdleLoopCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Discovery's threads in this process, sampled: (at most at once, all ever seen).
struct ThreadCount {
  std::size_t peak = 0;
  std::set<std::string> seen;
  void sample() {
    std::size_t now = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
      std::string name;
      std::getline(std::ifstream(task.path() / "comm"), name);
      if (name.rfind("bench-disc", 0) != 0) continue;
      ++now;
      seen.insert(task.path().filename().string());
    }
    peak = std::max(peak, now);
  }
};

// Alone on a quiet /24 (a veth pair to one other host, every other address silent), nothing to
// find: once the burst and its direct probes are over, two maintenance periods of aggressive
// cycles, each sweeping the subnet and asking every host for descriptions. CPU per minute, and
// discovery's threads (sampled twice a second, so the count costs little itself).
void BM_QuietSubnetCpu(benchmark::State& bench) {
  static const testing::NetnsPair lan("bench-quiet", {"10.78.9.1/24"}, {"10.78.9.2/24"});
  if (!lan.available()) {
    bench.SkipWithError("network namespaces need root (ip netns add failed)");
    return;
  }
  const testing::NetnsSandbox::Entered inside(lan.local());
  for (auto _ : bench) {
    RunningDiscovery discovery;
    ThreadCount threads;
    const auto sample_for = [&threads](std::chrono::seconds span) {
      const auto end = std::chrono::steady_clock::now() + span;
      while (std::chrono::steady_clock::now() < end) {
        threads.sample();
        std::this_thread::sleep_for(500ms);
      }
    };
    sample_for(50s);
    // A maintenance period is the 30 s pause and the 3 s collection window.
    constexpr auto kWindow = 66s;
    const double before = process_cpu_seconds();
    sample_for(kWindow);
    const double used = process_cpu_seconds() - before;
    bench.SetIterationTime(static_cast<double>(kWindow.count()));
    bench.counters["cpu_ms_per_minute"] = used * 1000.0 * 60.0 / static_cast<double>(kWindow.count());
    bench.counters["threads_peak"] = static_cast<double>(threads.peak);
    bench.counters["threads_seen"] = static_cast<double>(threads.seen.size());
  }
}
BENCHMARK(BM_QuietSubnetCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// CPU seconds (user and system, in clock ticks) of a whole process, its ended threads too.
double other_process_cpu_seconds(const std::filesystem::path& stat_file) {
  std::ifstream in(stat_file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto name_end = text.rfind(')');
  if (name_end == std::string::npos) return 0.0;
  std::istringstream fields(text.substr(name_end + 2));
  std::string field;
  // utime and stime are the 14th and 15th fields; the state, the 3rd, comes first here.
  for (int skip = 3; skip < 14 && fields >> field; ++skip) {
  }
  double user = 0;
  double system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds a thread has run, to the nanosecond (its schedstat's first field).
double thread_run_seconds(const std::filesystem::path& task) {
  std::ifstream in(task / "schedstat");
  double nanoseconds = 0;
  in >> nanoseconds;
  return nanoseconds / 1e9;
}

// The CPU of a process's threads by thread name, from samples of /proc/PID/task: what each
// thread used since the first sample (all of it for a thread started later). A thread that
// ends between two samples keeps what it had at the last one.
class ThreadCpu {
 public:
  explicit ThreadCpu(pid_t pid) : tasks_("/proc/" + std::to_string(pid) + "/task") {}
  void sample() {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks_, error)) {
      const std::string tid = task.path().filename().string();
      auto& seen = threads_[tid];
      if (seen.name.empty()) {
        std::getline(std::ifstream(task.path() / "comm"), seen.name);
        seen.first = first_sample_ ? thread_run_seconds(task.path()) : 0.0;
      }
      seen.last = thread_run_seconds(task.path());
    }
    first_sample_ = false;
  }
  std::map<std::string, double> by_name() const {
    std::map<std::string, double> used;
    for (const auto& [tid, seen] : threads_) used[seen.name] += seen.last - seen.first;
    return used;
  }

 private:
  struct Seen {
    std::string name;
    double first = 0;
    double last = 0;
  };
  std::filesystem::path tasks_;
  bool first_sample_ = true;
  std::map<std::string, Seen> threads_;
};

// The real app alone on a quiet /24 (its namespace joined by a veth pair to one other host that
// serves nothing, every other address silent), no renderer anywhere, nothing playing: once its
// first 20 s are over, three minutes of rest. The app's own process's CPU per minute (the web
// view's processes are apart), and what each of its threads used, by name, as counters. The app
// is this build's unless CORVANE_AT_REST_APP names another one (another commit's, to compare).
void BM_AppAtRestCpu(benchmark::State& bench) {
  const char* other_app = std::getenv("CORVANE_AT_REST_APP");
  const std::string app_binary = other_app != nullptr ? other_app : CORVANE_CONNECTOR_BINARY;
  static const testing::NetnsPair lan("bench-rest", {"10.78.10.1/24"}, {"10.78.10.2/24"});
  if (!lan.available()) {
    bench.SkipWithError("network namespaces need root (ip netns add failed)");
    return;
  }
  const testing::NetnsSandbox::Entered inside(lan.local());
  for (auto _ : bench) {
    test_support::TempDir root;
    test_support::VirtualDisplay display(root.path());
    if (!display.ok()) {
      bench.SkipWithError("Xvfb did not start");
      return;
    }
    const test_support::ConnectorFolders folders(root.path() / "app");
    std::ofstream(folders.bundle / "index.html") << "<!doctype html><html><body>at rest</body></html>";
    folders.write_pin();
    auto app = test_support::ChildProcess::start({app_binary}, folders.environment(display.name()),
                                                 root.path() / "app.out", root.path() / "app.err");
    std::this_thread::sleep_for(20s);
    if (!app.running()) {
      bench.SkipWithError("the app ended during its first 20 s");
      return;
    }
    constexpr auto kRest = 180s;
    const auto stat = std::filesystem::path("/proc/" + std::to_string(app.pid()) + "/stat");
    ThreadCpu threads(app.pid());
    threads.sample();
    const double before = other_process_cpu_seconds(stat);
    const auto end = std::chrono::steady_clock::now() + kRest;
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1s);
      threads.sample();
    }
    const double used = other_process_cpu_seconds(stat) - before;
    bench.SetIterationTime(static_cast<double>(kRest.count()));
    const double minutes = static_cast<double>(kRest.count()) / 60.0;
    bench.counters["cpu_s_per_minute"] = used / minutes;
    double named = 0;
    for (const auto& [name, seconds] : threads.by_name()) {
      if (seconds <= 0) continue;
      named += seconds;
      bench.counters["thread " + name] = seconds / minutes;
    }
    bench.counters["thread (ended between samples)"] = std::max(0.0, used - named) / minutes;
  }
}
BENCHMARK(BM_AppAtRestCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
