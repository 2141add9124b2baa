// Multi-room start skew, measured.
//
// Two and four fake renderers on loopback, with start latencies (Play to audible start) spread
// over 0 to 400 ms, are started as one group again and again: after MEASURE then STAGGER (the
// offsets measured afresh each time), with STAGGER from the stored offsets, and with a plain
// simultaneous start. The skew of one start is the spread of the fakes' audible-start instants
// ("track_start" in their logs, one monotonic clock); median and 95th percentile per road.
//
//   multizone_bench [group starts per road (default 20)]
//
// Needs ffmpeg (the test stream). Target: median skew under 100 ms and at least 3x below the
// simultaneous start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "advance/multizone.hpp"
#include "advance/multizone_play.hpp"
#include "fixtures/audio_fixtures.hpp"
#include "peers/fake_renderer_process.hpp"
#include "state/app_state_lock.hpp"
#include "state/device_files.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"

namespace {

using namespace corvane;
using namespace std::chrono_literals;
namespace fsys = std::filesystem;

// Serves two files, each connection on a thread of its own (the fakes read at play speed).
class FileServer {
 public:
  FileServer(std::map<std::string, std::string> files) : files_(std::move(files)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    ::listen(listener_, 64);
    socklen_t size = sizeof local;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &size);
    port_ = ntohs(local.sin_port);
    std::thread([this] { accept_loop(); }).detach();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void accept_loop() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::thread([this, client] { answer(client); }).detach();
    }
  }
  void answer(int client) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const auto got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    const auto path_start = request.find(' ') + 1;
    const std::string path = request.substr(path_start, request.find(' ', path_start) - path_start);
    const auto found = files_.find(path);
    const std::string body = found == files_.end() ? std::string() : found->second;
    const std::string head = std::string(found == files_.end() ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
                             "\r\nContent-Type: audio/flac\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n";
    const std::string answer = head + body;
    std::size_t sent = 0;
    while (sent < answer.size()) {
      const auto wrote = ::send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (wrote <= 0) break;
      sent += static_cast<std::size_t>(wrote);
    }
    ::close(client);
  }

  std::map<std::string, std::string> files_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
};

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

std::string read_whole(const fsys::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Group {
 public:
  Group(std::size_t size, const std::string& stream_url) : stream_url_(stream_url) {
    for (std::size_t i = 0; i < size; ++i) {
      const auto latency = size == 1 ? 0 : 400 * i / (size - 1);
      latencies_.push_back(latency);
      fakes_.push_back(std::make_unique<FakeRendererProcess>(std::vector<std::string>{
          "--bind", "127.0.0.1", "--no-ssdp", "--name", "Zone " + std::to_string(i), "--udn",
          "uuid:zone-" + std::to_string(i), "--start-latency-ms", std::to_string(latency)}));
    }
    state_ = std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
    auto locked = state_->lock();
    for (std::size_t i = 0; i < size; ++i) {
      renderer::Renderer r;
      r.id = "uuid:zone-" + std::to_string(i);
      r.name = "Zone " + std::to_string(i);
      r.ip = "127.0.0.1";
      r.location = fakes_[i]->location();
      r.control_url = fakes_[i]->base_url() + "/AVTransport/control";
      r.can_play = true;
      r.sink_protocols = {"http-get:*:audio/flac:*"};
      locked.value()->renderers[r.id] = r;
      request_.renderers.push_back({r.id, std::nullopt});
      targets_.push_back(multizone::sync_target_of(r));
    }
    request_.uri = stream_url;
    request_.title = "Bench";
    request_.format_id = 6;
    request_.duration_secs = 60;
  }

  // The skew of the latest start on every fake, in ms.
  double skew_after_start(const std::vector<std::size_t>& seen_before) {
    std::this_thread::sleep_for(600ms);  // past the longest start latency
    std::vector<std::int64_t> starts;
    for (std::size_t i = 0; i < fakes_.size(); ++i) {
      (void)fakes_[i]->status();
      std::int64_t latest = -1;
      for (const auto& event : fakes_[i]->events("track_start")) {
        if (event.value("seq", 0u) <= seen_before[i] || event.value("uri", "") != stream_url_) continue;
        latest = event.value("at_mono_ms", std::int64_t{-1});
      }
      if (latest >= 0) starts.push_back(latest);
    }
    if (starts.size() != fakes_.size()) return -1;
    return static_cast<double>(*std::max_element(starts.begin(), starts.end()) -
                               *std::min_element(starts.begin(), starts.end()));
  }

  // Each fake counts its own log lines.
  std::vector<std::size_t> last_seqs() const {
    std::vector<std::size_t> last;
    for (const auto& fake : fakes_) {
      std::size_t seq = 0;
      for (const auto& event : fake->events()) seq = std::max<std::size_t>(seq, event.value("seq", 0u));
      last.push_back(seq);
    }
    return last;
  }

  void stop_all() {
    multizone::cancel_drift_monitor(state_);
    multizone::stop_all_renderers(targets_, multizone::GroupWire::real(state_->playback().control_url_network()));
  }

  double measure_then_stagger(const std::string& calibration_url) {
    state_->lock().value()->sync_profiles->profiles.profiles.clear();
    return group_start(calibration_url);
  }

  double stagger_from_stored() { return group_start(std::nullopt); }

  double simultaneous() {
    const auto before = last_seqs();
    multizone::TrackDescriptor track{stream_url_, "Bench", "", "", std::nullopt, 6, 60};
    (void)multizone::multizone_simultaneous_play(state_, targets_, track, false, multizone::GroupWire::real(state_->playback().control_url_network()));
    const double skew = skew_after_start(before);
    stop_all();
    return skew;
  }

  const std::vector<std::size_t>& latencies() const { return latencies_; }

 private:
  double group_start(const std::optional<std::string>& calibration_url) {
    const auto before = last_seqs();
    auto results = multizone::orchestrate_multizone_play(state_->transport(), state_, stream_url_, calibration_url, request_,
                                                         multizone::GroupWire::real(state_->playback().control_url_network()));
    multizone::cancel_drift_monitor(state_);
    if (!results) return -1;
    const double skew = skew_after_start(before);
    stop_all();
    return skew;
  }

  std::string stream_url_;
  std::vector<std::size_t> latencies_;
  std::vector<std::unique_ptr<FakeRendererProcess>> fakes_;
  std::shared_ptr<app_state_lock::AppStateLock> state_;
  multizone::MultizonePlayRequest request_;
  std::vector<sync::SyncTarget> targets_;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  if (!fixtures::have_ffmpeg()) {
    std::fprintf(stderr, "multizone_bench: needs ffmpeg\n");
    return 1;
  }
  char pattern[] = "/tmp/corvane-multizone-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fsys::path dir = pattern;
  // The measured offsets are saved in the per-device folder under HOME: this run's own.
  ::setenv("HOME", dir.c_str(), 1);
  fixtures::AudioSpec track;
  track.seconds = 60;
  fixtures::AudioSpec calibration;
  calibration.seconds = 10;
  calibration.frequency = 1000;
  if (!fixtures::make_audio_file(dir / "track.flac", track) ||
      !fixtures::make_audio_file(dir / "calibration.flac", calibration)) {
    std::fprintf(stderr, "multizone_bench: ffmpeg failed\n");
    return 1;
  }
  FileServer server({{"/track.flac", read_whole(dir / "track.flac")},
                     {"/calibration.flac", read_whole(dir / "calibration.flac")}});

  std::printf("%-6s %-34s %8s %8s %6s\n", "zones", "road", "median", "p95", "starts");
  for (const std::size_t size : {std::size_t{2}, std::size_t{4}}) {
    Group group(size, server.url("/track.flac"));
    std::map<std::string, std::vector<double>> skews;
    for (int round = 0; round < rounds; ++round) {
      skews["simultaneous start"].push_back(group.simultaneous());
      skews["MEASURE then STAGGER"].push_back(group.measure_then_stagger(server.url("/calibration.flac")));
      skews["STAGGER from stored offsets"].push_back(group.stagger_from_stored());
    }
    for (const char* road : {"simultaneous start", "MEASURE then STAGGER", "STAGGER from stored offsets"}) {
      auto& samples = skews[road];
      const auto failed = std::count(samples.begin(), samples.end(), -1.0);
      std::erase(samples, -1.0);
      const Stats stats = stats_of(samples);
      std::printf("%-6zu %-34s %6.0fms %6.0fms %4zu%s\n", size, road, stats.median, stats.p95, samples.size(),
                  failed > 0 ? " (some starts not seen)" : "");
    }
    std::string latencies;
    for (const auto latency : group.latencies()) latencies += std::to_string(latency) + " ";
    std::printf("       start latencies (ms): %s\n", latencies.c_str());
  }
  fsys::remove_all(dir);
  return 0;
}
