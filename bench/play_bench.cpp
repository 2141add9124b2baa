// The time from a play request to confirmed PLAYING on the fake renderer, beside the bare
// UPnP sequence (Stop, SetAVTransportURI, Play, GetTransportInfo until PLAYING) sent over one
// warm connection to the same fake in the same run, on two roads:
//   - a direct URL, which no proxy serves: its proof of playback is a position that moves, and
//     the fake counts whole seconds; then the cost of each failed rung of the strategy ladder;
//   - the usual road: an https stream of the service, which the play hands the renderer as a
//     stream URL of the local stream proxy running in this process as the application runs it;
//     the renderer fetches it from the proxy on Play, and that fetch is the proof. It runs in a
//     network namespace of its own, with the fake CDN as the origin.
// Prints medians and 95th percentiles, the actions a play sends (for the usual road with their
// times after the request), and what of the difference is the confirmation's own waits.
//
//   play_bench [plays (default 100)]
//
// The fake renderer and the fake CDN are the ones built beside this program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/http_client.hpp"
#include "peers/fake_cdn_process.hpp"
#include "peers/fake_renderer_process.hpp"
#include "playback/play_attempts.hpp"
#include "playback/play_confirm_wait.hpp"
#include "playback/playback_areas.hpp"
#include "playback/play_uri.hpp"
#include "playback/transport.hpp"
#include "proxy/listener.hpp"
#include "proxy/streams.hpp"
#include "registry/registry_listener.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"
#include "support/netns_sandbox.hpp"
#include "transport/transport_areas.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Stats {
  double median_ms = 0;
  double p95_ms = 0;
};

Stats stats_of(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  if (samples.empty()) return {};
  const auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))]; };
  return {at(0.5), at(0.95)};
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::int64_t mono_ms_of(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

std::uint16_t port_of(const std::string& base) {
  return static_cast<std::uint16_t>(std::atoi(base.c_str() + base.rfind(':') + 1));
}

// One HTTP/1.1 connection to the fake, opened once and kept: the bare wire, with nothing of
// ours between a request and its answer.
class WarmConnection {
 public:
  WarmConnection(const std::string& host, std::uint16_t port) {
    handle_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (::connect(handle_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(handle_);
      handle_ = -1;
      return;
    }
    const int on = 1;
    ::setsockopt(handle_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~WarmConnection() {
    if (handle_ >= 0) ::close(handle_);
  }
  WarmConnection(const WarmConnection&) = delete;
  WarmConnection& operator=(const WarmConnection&) = delete;

  // POSTs the body and gives the answer's body, or nothing when the connection failed.
  std::optional<std::string> post(const std::string& path, const std::string& soap_action, const std::string& body) {
    if (handle_ < 0) return std::nullopt;
    const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
                                "SOAPACTION: " + soap_action + "\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    if (::send(handle_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      return std::nullopt;
    }
    std::string received;
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    char buffer[4096];
    for (;;) {
      if (head_end != std::string::npos && received.size() >= head_end + 4 + length) {
        return received.substr(head_end + 4, length);
      }
      const ssize_t n = ::recv(handle_, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      received.append(buffer, static_cast<std::size_t>(n));
      if (head_end == std::string::npos && (head_end = received.find("\r\n\r\n")) != std::string::npos) {
        const auto field = received.find("Content-Length: ");
        if (field == std::string::npos || field > head_end) return std::nullopt;
        length = static_cast<std::size_t>(std::atol(received.c_str() + field + 16));
      }
    }
  }

 private:
  int handle_ = -1;
};

std::optional<std::string> bare_action(WarmConnection& connection, const std::string& action,
                                       const std::string& arguments) {
  const std::string body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" + action +
      " xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">" + arguments + "</u:" + action +
      "></s:Body></s:Envelope>";
  return connection.post("/AVTransport/control", "\"urn:schemas-upnp-org:service:AVTransport:1#" + action + "\"", body);
}

// Stop, SetAVTransportURI, Play, then GetTransportInfo until PLAYING.
bool bare_sequence(WarmConnection& connection, const std::string& uri) {
  if (!bare_action(connection, "Stop", "<InstanceID>0</InstanceID>")) return false;
  if (!bare_action(connection, "SetAVTransportURI",
                   "<InstanceID>0</InstanceID><CurrentURI>" + uri + "</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>")) {
    return false;
  }
  if (!bare_action(connection, "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>")) return false;
  for (int poll = 0; poll < 200; ++poll) {
    const auto answer = bare_action(connection, "GetTransportInfo", "<InstanceID>0</InstanceID>");
    if (!answer) return false;
    if (answer->find("<CurrentTransportState>PLAYING</CurrentTransportState>") != std::string::npos) return true;
  }
  return false;
}

std::shared_ptr<corvane::app_state_lock::AppStateLock> state_with(const std::string& id, const std::string& base,
                                                                  const std::string& ip = "127.0.0.1") {
  auto state = std::make_shared<corvane::app_state_lock::AppStateLock>(corvane::state::AppStateInner{},
                                                                     corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
  corvane::renderer::Renderer record;
  record.id = id;
  record.name = "Bench";
  record.manufacturer = "Corvane Test Peers";
  record.model = "Fake Renderer 1";
  record.ip = ip;
  record.control_url = base + "/AVTransport/control";
  record.can_play = true;
  (*state->lock())->renderers[id] = record;
  return state;
}

corvane::commands::PlayUriRequest request_for(const std::string& id, int n,
                                              const std::string& uri_base = "http://127.0.0.1:9/bench-") {
  corvane::commands::PlayUriRequest request;
  request.renderer_id = id;
  request.uri = uri_base + std::to_string(n) + ".flac";
  request.title = "Bench";
  request.format_id = 6;
  request.duration_secs = 200;
  return request;
}

void configure(const std::string& base, const std::string& lines) {
  (void)corvane::HttpClient().post(base + "/fake/behaviour", lines);
}

// The actions and stream fetches the fake logged after its first `seen` events, each with its
// time after `from`.
std::string timeline_since(const corvane::FakeRendererProcess& fake, std::size_t seen, Clock::time_point from) {
  const std::int64_t start = mono_ms_of(from);
  const auto events = fake.events();
  std::string line;
  for (std::size_t n = seen; n < events.size(); ++n) {
    const std::string kind = events[n].value("kind", "");
    if (kind != "action" && kind != "fetch_start") continue;
    const std::int64_t at = events[n].value("mono_ms", std::int64_t{0}) - start;
    line += " " + (kind == "action" ? events[n].value("action", "") : std::string("fetch")) + "@" + std::to_string(at);
  }
  return line;
}

// Both figures of a road and their difference; answers the figure of the play requests.
Stats print_road(const char* road, const char* proof, const std::vector<double>& ours, const std::vector<double>& bare) {
  const Stats ours_stats = stats_of(ours);
  const Stats bare_stats = stats_of(bare);
  std::printf("%s (proof: %s), play_uri to confirmed PLAYING: median %.1f ms, p95 %.1f ms\n", road, proof,
              ours_stats.median_ms, ours_stats.p95_ms);
  std::printf("%s, bare sequence on a warm connection: median %.1f ms, p95 %.1f ms\n", road, bare_stats.median_ms,
              bare_stats.p95_ms);
  const double gap = ours_stats.median_ms - bare_stats.median_ms;
  const auto window = static_cast<double>(corvane::play_confirm_wait::kEarlyPollsMs[0]);
  std::printf("%s, ours minus bare at the median: %.1f ms (target: within 100 ms: %s), of which %.0f ms the "
              "confirmation's wait before its first poll, %.1f ms the rest\n",
              road, gap, gap <= 100 ? "met" : "missed", window, gap - window);
  return ours_stats;
}

// A direct URL (which no proxy serves) on the fake at 127.0.0.1, then the failed ladder rungs.
int run_direct_road(int plays) {
  corvane::FakeRendererProcess fake({"--bind", "127.0.0.1", "--no-ssdp", "--name", "Bench"});
  const std::string base = fake.base_url();
  auto state = state_with("bench", base);
  WarmConnection connection("127.0.0.1", port_of(base));

  std::vector<double> ours;
  std::vector<double> bare;
  std::size_t actions_before = 0;
  std::size_t actions_per_play = 0;
  std::string actions_of_second_play;
  for (int i = 0; i < plays; ++i) {
    if (i == 0) actions_before = fake.events("action").size();
    const std::size_t actions_before_this = i == 1 ? fake.events("action").size() : 0;
    const auto started = Clock::now();
    const auto played = corvane::commands::play_uri(state->playback(), state, request_for("bench", i));
    if (!played) {
      std::fprintf(stderr, "play %d failed: %s\n", i, played.error().message.c_str());
      return 1;
    }
    ours.push_back(ms_since(started));
    if (i == 0) actions_per_play = fake.events("action").size() - actions_before;
    // The second play is the usual one: its renderer's winning rung is remembered.
    if (i == 1) {
      const auto all = fake.events("action");
      for (std::size_t n = actions_before_this; n < all.size(); ++n) {
        actions_of_second_play += " " + all[n].value("action", "");
      }
    }
    const auto bare_started = Clock::now();
    if (!bare_sequence(connection, "http://127.0.0.1:9/bare-" + std::to_string(i) + ".flac")) {
      std::fprintf(stderr, "bare sequence %d failed\n", i);
      return 1;
    }
    bare.push_back(ms_since(bare_started));
  }
  std::printf("plays: %d\n", plays);
  const Stats ours_stats = print_road("direct URL", "a moving position", ours, bare);
  std::printf("direct URL, actions of one play: %zu (the bare sequence: 4)\n", actions_per_play);
  std::printf("direct URL, actions of the second play:%s\n", actions_of_second_play.c_str());

  const int ladder_plays = std::max(5, plays / 5);
  double baseline = ours_stats.median_ms;
  for (int failing = 1; failing <= 3; ++failing) {
    std::vector<double> samples;
    for (int i = 0; i < ladder_plays; ++i) {
      // A fresh renderer id each time, so that no remembered rung skips the failing ones.
      const std::string id = "ladder-" + std::to_string(failing) + "-" + std::to_string(i);
      auto ladder_state = state_with(id, base);
      std::string faults;
      for (int f = 0; f < failing; ++f) faults += "fault-once=SetAVTransportURI=714\n";
      configure(base, faults);
      const auto started = Clock::now();
      const auto played = corvane::commands::play_uri(ladder_state->playback(), ladder_state, request_for(id, 1000 * failing + i));
      if (!played) {
        std::fprintf(stderr, "ladder play failed: %s\n", played.error().message.c_str());
        return 1;
      }
      samples.push_back(ms_since(started));
    }
    const Stats ladder = stats_of(samples);
    std::printf("first %d rung(s) failing: median %.1f ms, p95 %.1f ms, per failed rung %.1f ms\n", failing,
                ladder.median_ms, ladder.p95_ms, (ladder.median_ms - baseline) / failing);
  }
  return 0;
}

// This computer on one side of a two-namespace LAN; the renderer and the service's CDN on the
// other, as other hosts (the proxy refuses to fetch from this computer's own addresses).
constexpr const char* kProxyAddress = "10.77.23.1";
constexpr const char* kRendererAddress = "10.77.23.2";
constexpr const char* kCdnAddress = "10.77.23.3";

// The usual road: an https stream, which the play hands the renderer through the local stream
// proxy; the bare sequence hands the same renderer a stream URL of the same proxy, registered
// before its clock starts.
int run_usual_road(int plays) {
  corvane::testing::NetnsPair lan("bench-play", {std::string(kProxyAddress) + "/24"},
                                  {std::string(kRendererAddress) + "/24", std::string(kCdnAddress) + "/24"});
  if (!lan.available()) {
    std::printf("proxied stream: skipped (network namespaces need root)\n");
    return 0;
  }
  const auto cdn = corvane::testing::make_inside<corvane::FakeCdnProcess>(
      lan.peer(), std::vector<std::string>{"--bind", kCdnAddress});
  const auto fake = corvane::testing::make_inside<corvane::FakeRendererProcess>(
      lan.peer(), std::vector<std::string>{"--bind", kRendererAddress, "--no-ssdp", "--name", "Bench"});
  if (!cdn->ready() || fake->base_url().empty()) {
    std::fprintf(stderr, "the fake CDN or renderer did not start\n");
    return 1;
  }
  corvane::testing::NetnsSandbox::Entered inside(lan.local());
  // The proxy trusts the origin's own authority, as it would a real CDN's.
  ::setenv("SSL_CERT_FILE", cdn->ca_file().c_str(), 1);
  const std::string base = fake->base_url();
  auto state = state_with("usual", base, kRendererAddress);

  // The proxy as the setup sequence starts it: every interface, the first free port of its range.
  auto sessions = (*state->lock())->proxy_sessions;
  const std::uint16_t proxy_port =
      corvane::proxy::start_proxy(corvane::proxy::runtime_of(*state), sessions, std::vector<std::uint8_t>(32, 7),
                                  std::make_shared<corvane::proxy::TunnelUrlHolder>());
  if (proxy_port == 0) {
    std::fprintf(stderr, "the stream proxy did not start\n");
    return 1;
  }
  (*state->lock())->proxy_port = proxy_port;
  WarmConnection connection(kRendererAddress, port_of(base));
  // Each stream a body of its own size (about 4 MB), so that no play finds its track already loaded.
  const std::string stream_base = cdn->base_url() + "/bytes/";
  const auto stream_size = [](int n) { return 4'000'000 + n; };

  std::vector<double> ours;
  std::vector<double> bare;
  std::string timeline_of_second_play;
  for (int i = 0; i < plays; ++i) {
    const std::size_t seen = i == 1 ? fake->events().size() : 0;
    const auto started = Clock::now();
    const auto played = corvane::commands::play_uri(state->playback(), state, request_for("usual", stream_size(2 * i), stream_base));
    if (!played) {
      std::fprintf(stderr, "proxied play %d failed: %s\n", i, played.error().message.c_str());
      return 1;
    }
    ours.push_back(ms_since(started));
    if (i == 1) timeline_of_second_play = timeline_since(*fake, seen, started);

    auto stream = corvane::proxy::register_stream(corvane::proxy::runtime_of(*state),
                                                  state->playback().fetch_report_listener(), sessions,
                                                  stream_base + std::to_string(stream_size(2 * i + 1)) + ".flac", kRendererAddress,
                                                  proxy_port);
    if (!stream) {
      std::fprintf(stderr, "bare stream %d not registered: %s\n", i, stream.error().message.c_str());
      return 1;
    }
    const auto bare_started = Clock::now();
    if (!bare_sequence(connection, corvane::transport::xml_escape(*stream))) {
      std::fprintf(stderr, "proxied bare sequence %d failed\n", i);
      return 1;
    }
    bare.push_back(ms_since(bare_started));
  }
  print_road("proxied stream", "the renderer's fetch", ours, bare);
  std::printf("proxied stream, the second play, ms after the request:%s\n", timeline_of_second_play.c_str());
  std::size_t relayed = 0;
  for (const auto& request : cdn->requests()) relayed += request.value("status", 0) / 100 == 2 ? 1 : 0;
  std::printf("proxied stream, streams the CDN served the proxy to the end or to the renderer's Stop: %zu of %d "
              "handed out (the last may still stream)\n", relayed, 2 * plays);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int plays = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  char home[] = "/tmp/corvane-play-bench-XXXXXX";
  if (::mkdtemp(home) == nullptr) return 1;
  ::setenv("HOME", home, 1);
  int status = run_direct_road(plays);
  if (status == 0) status = run_usual_road(plays);
  std::filesystem::remove_all(home);
  return status;
}
