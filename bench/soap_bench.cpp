// SOAP control traffic: round trips per second against the fake renderer on loopback, from
// one caller and from 8 callers each driving its own renderer, beside wrk posting the same
// envelope to the same renderers (one connection each), and the throughput of the readers
// that every poll runs on the answer. Each round trip goes through soap_action, as the
// transport polls do in production. bench/soap/run.sh interleaves repetitions of both and
// prints the ratios.
//
// The fake renderer is found beside the build (tests/peers/fake-renderer) or at the path in
// CORVANE_FAKE_RENDERER; wrk is found on PATH.
//
// Each caller's round trips also report their own CPU (user and system microseconds a call, from
// the calling thread's usage) and the heap allocations a call makes on that thread.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "upnp/soap/action.hpp"
#include "upnp/soap/parsing.hpp"
#include "renderers/upnp/transport_queries.hpp"

extern char** environ;

namespace {

// Heap allocations made by this thread through operator new.
thread_local std::uint64_t t_allocations = 0;

}  // namespace

// The replacements pair malloc with free themselves; GCC, seeing both inlined, takes them for
// mismatched.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  ++t_allocations;
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
#pragma GCC diagnostic pop

namespace {

double thread_cpu_us(bool user) {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  const auto& time = user ? usage.ru_utime : usage.ru_stime;
  return static_cast<double>(time.tv_sec) * 1e6 + static_cast<double>(time.tv_usec);
}

std::filesystem::path fake_renderer_binary() {
  if (const char* path = std::getenv("CORVANE_FAKE_RENDERER")) return path;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / ".." / "tests" / "peers" / "fake-renderer";
}

// One fake renderer child on loopback, stopped with SIGTERM when dropped.
class FakeRenderer {
 public:
  FakeRenderer() {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    const auto binary = fake_renderer_binary().string();
    std::vector<std::string> arguments = {binary, "--bind", "127.0.0.1", "--no-ssdp"};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    std::string line;
    char c = 0;
    while (::read(pipe_ends[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(pipe_ends[0]);
    const auto at = line.find("location=");
    if (at != std::string::npos) {
      const auto location = line.substr(at + 9);
      avtransport_url_ = location.substr(0, location.find("/description.xml")) + "/AVTransport/control";
    }
  }
  ~FakeRenderer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  FakeRenderer(const FakeRenderer&) = delete;
  FakeRenderer& operator=(const FakeRenderer&) = delete;

  const std::string& avtransport_url() const { return avtransport_url_; }

 private:
  pid_t pid_ = -1;
  std::string avtransport_url_;
};

constexpr int kConcurrentRenderers = 8;

// Started once for the whole run; the children end with the process.
std::array<std::unique_ptr<FakeRenderer>, kConcurrentRenderers>& renderers() {
  static std::array<std::unique_ptr<FakeRenderer>, kConcurrentRenderers> all = [] {
    std::array<std::unique_ptr<FakeRenderer>, kConcurrentRenderers> started;
    for (auto& renderer : started) renderer = std::make_unique<FakeRenderer>();
    return started;
  }();
  return all;
}

// How long each side runs (each wrk, and our callers at the least): CORVANE_SOAP_WRK_SECONDS,
// 5 s unless set.
int wrk_seconds() {
  const char* value = std::getenv("CORVANE_SOAP_WRK_SECONDS");
  const int seconds = value ? std::atoi(value) : 0;
  return seconds > 0 ? seconds : 5;
}

void soap_round_trip(benchmark::State& state) {
  const auto& url = renderers()[static_cast<std::size_t>(state.thread_index())]->avtransport_url();
  if (url.empty()) {
    state.SkipWithError("fake renderer did not start");
    return;
  }
  std::int64_t failures = 0;
  const double user_before = thread_cpu_us(true);
  const double system_before = thread_cpu_us(false);
  const auto allocations_before = t_allocations;
  for (auto _ : state) {
    auto answer = corvane::soap::get_transport_state(url);
    if (!answer) ++failures;
    benchmark::DoNotOptimize(answer);
  }
  const auto per_call = [](double total) {
    return benchmark::Counter(total, benchmark::Counter::kAvgIterations);
  };
  state.counters["user_us"] = per_call(thread_cpu_us(true) - user_before);
  state.counters["sys_us"] = per_call(thread_cpu_us(false) - system_before);
  state.counters["allocs"] = per_call(static_cast<double>(t_allocations - allocations_before));
  state.SetItemsProcessed(state.iterations());
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(soap_round_trip)->Threads(1)->UseRealTime()->MinTime(wrk_seconds());
BENCHMARK(soap_round_trip)->Threads(kConcurrentRenderers)->UseRealTime()->MinTime(wrk_seconds());

// The request get_transport_state sends, as a wrk script.
std::string wrk_script() {
  const auto envelope = corvane::soap::build_envelope(corvane::soap::kAvTransportService, "GetTransportInfo",
                                                      "<InstanceID>0</InstanceID>");
  return "wrk.method = \"POST\"\n"
         "wrk.headers[\"Content-Type\"] = 'text/xml; charset=\"utf-8\"'\n"
         "wrk.headers[\"SOAPAction\"] = '\"" + std::string(corvane::soap::kAvTransportService) +
         "#GetTransportInfo\"'\n"
         "wrk.body = [==[" + envelope + "]==]\n";
}

// The script in a file of this run's own; the caller removes it.
std::filesystem::path write_wrk_script() {
  const auto file =
      std::filesystem::temp_directory_path() / ("corvane-soap-bench-" + std::to_string(::getpid()) + ".lua");
  std::ofstream(file) << wrk_script();
  return file;
}

struct WrkRun {
  pid_t pid = -1;
  int output = -1;
};

WrkRun start_wrk(const std::string& url, const std::filesystem::path& script) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
  std::vector<std::string> arguments = {"wrk", "-t1", "-c1", "-d" + std::to_string(wrk_seconds()) + "s", "-s", script.string(), url};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  WrkRun run;
  if (posix_spawnp(&run.pid, "wrk", &actions, nullptr, argv.data(), environ) != 0) run.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  run.output = pipe_ends[0];
  return run;
}

// wrk's "N requests in Xs" line as requests per second.
std::optional<double> finish_wrk(const WrkRun& run) {
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = ::read(run.output, buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
  ::close(run.output);
  if (run.pid <= 0) return std::nullopt;
  int status = 0;
  ::waitpid(run.pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  const auto at = output.find(" requests in ");
  if (at == std::string::npos) return std::nullopt;
  const auto line_start = output.rfind('\n', at);
  const double requests = std::atof(output.c_str() + (line_start == std::string::npos ? 0 : line_start + 1));
  const double seconds = std::atof(output.c_str() + at + 13);
  if (seconds <= 0) return std::nullopt;
  return requests / seconds;
}

// The reference: one wrk per renderer, all at once, each on one kept-alive connection.
void wrk_round_trip(benchmark::State& state) {
  const auto callers = static_cast<std::size_t>(state.range(0));
  for (std::size_t i = 0; i < callers; ++i) {
    if (renderers()[i]->avtransport_url().empty()) {
      state.SkipWithError("fake renderer did not start");
      return;
    }
  }
  const double seconds = wrk_seconds();
  const auto script = write_wrk_script();
  double total_rate = 0;
  for (auto _ : state) {
    std::vector<WrkRun> runs;
    for (std::size_t i = 0; i < callers; ++i) runs.push_back(start_wrk(renderers()[i]->avtransport_url(), script));
    total_rate = 0;
    bool all_ran = true;
    for (const auto& run : runs) {
      const auto rate = finish_wrk(run);
      if (!rate) all_ran = false;
      total_rate += rate.value_or(0);
    }
    if (!all_ran) {
      state.SkipWithError("wrk failed (is it installed?)");
      break;
    }
    state.SetIterationTime(seconds);
  }
  std::filesystem::remove(script);
  state.SetItemsProcessed(static_cast<std::int64_t>(total_rate * seconds) * state.iterations());
}
BENCHMARK(wrk_round_trip)->Arg(1)->ArgName("callers")->Iterations(1)->UseManualTime();
BENCHMARK(wrk_round_trip)->Arg(kConcurrentRenderers)->ArgName("callers")->Iterations(1)->UseManualTime();

std::string position_answer() {
  return R"(<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" )"
         R"(s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>)"
         R"(<u:GetPositionInfoResponse xmlns:u="urn:schemas-upnp-org:service:AVTransport:1"><Track>1</Track>)"
         R"(<TrackDuration>0:04:12.250</TrackDuration><TrackMetaData>&lt;DIDL-Lite xmlns=&quot;urn:schemas-upnp-org:)"
         R"(metadata-1-0/DIDL-Lite/&quot; xmlns:dc=&quot;http://purl.org/dc/elements/1.1/&quot; xmlns:upnp=&quot;)"
         R"(urn:schemas-upnp-org:metadata-1-0/upnp/&quot;&gt;&lt;item id=&quot;1&quot; parentID=&quot;0&quot; )"
         R"(restricted=&quot;1&quot;&gt;&lt;dc:title&gt;A Fairly Long Track Title &amp;amp; Friends&lt;/dc:title&gt;)"
         R"(&lt;upnp:artist&gt;Some Artist&lt;/upnp:artist&gt;&lt;upnp:album&gt;Album&lt;/upnp:album&gt;&lt;res )"
         R"(protocolInfo=&quot;http-get:*:audio/flac:*&quot;&gt;http://192.168.1.10:8888/stream/abc.flac&lt;/res&gt;)"
         R"(&lt;upnp:class&gt;object.item.audioItem.musicTrack&lt;/upnp:class&gt;&lt;/item&gt;&lt;/DIDL-Lite&gt;)"
         R"(</TrackMetaData><TrackURI>http://192.168.1.10:8888/stream/abc.flac</TrackURI><RelTime>0:01:02</RelTime>)"
         R"(<AbsTime>0:01:02</AbsTime><RelCount>2147483647</RelCount><AbsCount>2147483647</AbsCount>)"
         R"(</u:GetPositionInfoResponse></s:Body></s:Envelope>)";
}

void parse_position_answer(benchmark::State& state) {
  const auto body = position_answer();
  for (auto _ : state) {
    auto info = corvane::soap::position_info_from_response(body);
    benchmark::DoNotOptimize(info);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(parse_position_answer);

void parse_transport_state_answer(benchmark::State& state) {
  const std::string body =
      R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>)"
      R"(<u:GetTransportInfoResponse xmlns:u="urn:schemas-upnp-org:service:AVTransport:1"><CurrentTransportState>)"
      R"(PLAYING</CurrentTransportState><CurrentTransportStatus>OK</CurrentTransportStatus><CurrentSpeed>1</CurrentSpeed>)"
      R"(</u:GetTransportInfoResponse></s:Body></s:Envelope>)";
  for (auto _ : state) {
    // Every answer is checked for a fault before its state is read, as the action client does.
    benchmark::DoNotOptimize(corvane::soap::has_upnp_fault_element(body));
    auto parsed = corvane::soap::transport_state_from_response(body);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(parse_transport_state_answer);

}  // namespace
