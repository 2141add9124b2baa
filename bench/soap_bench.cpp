// SOAP control traffic: round trips per second against the fake renderer on loopback, from
// one caller and from 8 callers each driving its own renderer, and the throughput of the
// readers that every poll runs on the answer. Each round trip builds a fresh HTTP client, as
// the action client does in production.
//
// The fake renderer is found beside the build (tests/peers/fake-renderer) or at the path in
// CORVANE_FAKE_RENDERER.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "upnp/soap/parsing.hpp"
#include "renderers/upnp/transport_queries.hpp"

extern char** environ;

namespace {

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

void soap_round_trip(benchmark::State& state) {
  const auto& url = renderers()[static_cast<std::size_t>(state.thread_index())]->avtransport_url();
  if (url.empty()) {
    state.SkipWithError("fake renderer did not start");
    return;
  }
  std::int64_t failures = 0;
  for (auto _ : state) {
    auto answer = corvane::soap::get_transport_state(url);
    if (!answer) ++failures;
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(soap_round_trip)->Threads(1)->UseRealTime();
BENCHMARK(soap_round_trip)->Threads(kConcurrentRenderers)->UseRealTime();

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
