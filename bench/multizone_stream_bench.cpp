// A group's shared stream download, measured: its memory while two members play an endless
// origin (a live stream), and how soon its download and memory end once the group stops.
//
// The proxy runs in this process, in a network namespace of its own, with two fake renderers
// beside it that read at the stream's play speed (24-bit/192 kHz stereo WAV, 1.15 MB/s); the
// origin is a second machine (the proxy relays from no address of this computer) that sends
// an endless body at a set rate, faster than the members play. The group is started as the page
// starts one (multizone_play, measuring the members on the stream itself), plays for the run's
// length and is stopped (multizone_stop). Figures: the process's RSS before the group, its
// growth at the end of the run and its peak, the time from the stop to the origin seeing its
// connection closed, and the time from the stop until the RSS is back within 8 MiB of where
// it was before the group.
//
//   multizone_stream_bench [seconds of play (default 60)] [origin rate in KiB/s (default 2048)]
//
// Needs root (network namespaces). Target: growth under 64 MiB; the origin's connection closed
// within 1 s of the stop and the RSS back within 5 s.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "advance/multizone.hpp"
#include "advance/multizone_play.hpp"
#include "peers/fake_renderer_process.hpp"
#include "playback/playback_areas.hpp"
#include "proxy/listener.hpp"
#include "registry/registry_listener.hpp"
#include "renderers/upnp/transport_queries.hpp"
#include "state/app_state_lock.hpp"
#include "support/endless_origin.hpp"
#include "transport/transport_areas.hpp"

namespace {

using namespace corvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using proxy::testing::EndlessOrigin;
using proxy::testing::OriginLan;

constexpr double kMiB = 1024.0 * 1024.0;

double rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

renderer::Renderer member(const std::string& id, const FakeRendererProcess& fake) {
  renderer::Renderer record;
  record.id = id;
  record.name = "Zone " + id;
  record.ip = "127.0.0.1";
  record.can_play = true;
  record.location = fake.location();
  record.control_url = fake.base_url() + "/AVTransport/control";
  record.sink_protocols = {"http-get:*:audio/wav:*"};
  return record;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
  const std::uint64_t origin_rate = (argc > 2 ? std::max(64, std::atoi(argv[2])) : 2048) * std::uint64_t{1024};
  OriginLan lan;
  if (!lan.available()) {
    std::fprintf(stderr, "multizone_stream_bench: needs network namespaces (root)\n");
    return 1;
  }
  char pattern[] = "/tmp/corvane-multizone-stream-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  // The measured offsets are saved in the per-device folder under HOME: this run's own.
  ::setenv("HOME", pattern, 1);

  EndlessOrigin origin(lan, origin_rate);
  FakeRendererProcess first({"--bind", "127.0.0.1", "--no-ssdp", "--name", "Zone A", "--udn", "uuid:zone-a"});
  FakeRendererProcess second({"--bind", "127.0.0.1", "--no-ssdp", "--name", "Zone B", "--udn", "uuid:zone-b",
                              "--start-latency-ms", "200"});
  auto state = std::make_shared<app_state_lock::AppStateLock>(
      state::AppStateInner{}, registry::registry_without_listeners(), playback::playback_without_parts(),
      transport::transport_without_parts());
  {
    proxy::ListenerOptions options;
    options.first_port = 0;
    options.last_port = 0;
    const std::vector<std::uint8_t> secret(32, 7);
    const auto port = proxy::start_proxy(proxy::runtime_of(*state), (*state->lock())->proxy_sessions, secret,
                                         std::make_shared<proxy::TunnelUrlHolder>(), {}, false, options);
    if (port == 0) {
      std::fprintf(stderr, "multizone_stream_bench: the proxy did not start\n");
      return 1;
    }
    (*state->lock())->proxy_port = port;
  }
  {
    auto locked = state->lock();
    (*locked)->renderers["a"] = member("a", first);
    (*locked)->renderers["b"] = member("b", second);
  }
  multizone::MultizonePlayRequest request;
  request.renderers = {{"a", std::nullopt}, {"b", std::nullopt}};
  request.uri = origin.url();
  request.title = "Live";
  request.format_id = 6;
  request.duration_secs = 3600;

  // The HTTP client and the SOAP road are set up before the first figure, as a running app has.
  for (const auto* fake : {&first, &second}) (void)soap::get_transport_state(fake->base_url() + "/AVTransport/control");
  const double before = rss_mib();
  const auto started = Clock::now();
  const auto wire = multizone::GroupWire::real_through_proxy_of(state, state->playback().control_url_network());
  const auto results = multizone::multizone_play(state->transport(), state, request, wire,
                                                 multizone::orchestration_timing());
  std::size_t playing = 0;
  if (results) {
    for (const auto& result : *results) playing += result.success ? 1 : 0;
  }
  double peak = rss_mib();
  while (Clock::now() < started + std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(100ms);
    peak = std::max(peak, rss_mib());
  }
  const double at_stop = rss_mib();
  const std::uint64_t origin_sent = origin.bytes_sent();
  const std::size_t downloads = origin.connections();

  const auto stopped = Clock::now();
  (void)multizone::multizone_stop(state, multizone::GroupWire::real(state->playback().control_url_network()));
  const auto stop_answered = Clock::now();
  std::optional<Clock::time_point> returned;
  double five_after = 0;
  while (Clock::now() < stopped + 15s) {
    const double now = rss_mib();
    if (!returned && now <= before + 8) returned = Clock::now();
    if (five_after == 0 && Clock::now() >= stopped + 5s) five_after = now;
    if (returned && five_after != 0 && origin.hang_ups() >= downloads) break;
    std::this_thread::sleep_for(20ms);
  }
  const bool closed = origin.wait_for_hang_ups(downloads, 0ms);
  const auto hung_up = origin.last_hang_up();

  std::printf("group of two on an endless origin (%.1f MiB/s), %d s of play: %zu of 2 members started\n",
              static_cast<double>(origin_rate) / kMiB, seconds, playing);
  std::printf("  origin sent                     %8.1f MiB over %zu download(s)\n",
              static_cast<double>(origin_sent) / kMiB, downloads);
  std::printf("  RSS before the group            %8.1f MiB\n", before);
  std::printf("  RSS growth at the stop          %8.1f MiB (peak %.1f MiB)\n", at_stop - before, peak - before);
  std::printf("  multizone_stop answered in      %8.3f s\n", seconds_between(stopped, stop_answered));
  if (closed && hung_up) {
    std::printf("  stop to origin's close          %8.3f s\n", seconds_between(stopped, *hung_up));
  } else {
    std::printf("  stop to origin's close           > 15 s (still open)\n");
  }
  if (returned) {
    std::printf("  stop to RSS back within 8 MiB   %8.3f s\n", seconds_between(stopped, *returned));
  } else {
    std::printf("  stop to RSS back within 8 MiB    > 15 s (%.1f MiB above)\n", rss_mib() - before);
  }
  std::printf("  RSS growth 5 s after the stop   %8.1f MiB\n", five_after - before);
  std::filesystem::remove_all(pattern);
  return 0;
}
