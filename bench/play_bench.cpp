// The time from a play request to confirmed PLAYING on the fake renderer, beside the bare
// UPnP sequence done with curl against the same fake in the same run, and the cost of each
// failed rung of the strategy ladder. Prints medians and 95th percentiles.
//
//   play_bench [plays (default 100)]
//
// The fake renderer is the one built beside this program; curl must be installed.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/http_client.hpp"
#include "peers/fake_renderer_process.hpp"
#include "playback/play_attempts.hpp"
#include "playback/play_uri.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"

extern char** environ;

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

std::string base_of(const corvane::FakeRendererProcess& fake) {
  const auto location = fake.location();
  return location.substr(0, location.find("/description.xml"));
}

// Runs curl with the arguments; its standard output, or nothing when it failed.
std::optional<std::string> run_curl(const std::vector<std::string>& arguments) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
  std::vector<std::string> all = {"curl", "-s", "-S", "--max-time", "5"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : all) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_ends[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

std::optional<std::string> curl_action(const std::string& control_url, const std::string& action,
                                       const std::string& arguments) {
  const std::string body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" + action +
      " xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">" + arguments + "</u:" + action +
      "></s:Body></s:Envelope>";
  return run_curl({"-X", "POST", "-H", "Content-Type: text/xml; charset=\"utf-8\"", "-H",
                   "SOAPACTION: \"urn:schemas-upnp-org:service:AVTransport:1#" + action + "\"", "--data-binary", body,
                   control_url});
}

// Stop, SetAVTransportURI, Play, then GetTransportInfo until PLAYING.
bool curl_sequence(const std::string& control_url, const std::string& uri) {
  if (!curl_action(control_url, "Stop", "<InstanceID>0</InstanceID>")) return false;
  if (!curl_action(control_url, "SetAVTransportURI",
                   "<InstanceID>0</InstanceID><CurrentURI>" + uri + "</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>")) {
    return false;
  }
  if (!curl_action(control_url, "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>")) return false;
  for (int poll = 0; poll < 200; ++poll) {
    const auto answer = curl_action(control_url, "GetTransportInfo", "<InstanceID>0</InstanceID>");
    if (!answer) return false;
    if (answer->find("<CurrentTransportState>PLAYING</CurrentTransportState>") != std::string::npos) return true;
  }
  return false;
}

std::shared_ptr<corvane::app_state_lock::AppStateLock> state_with(const std::string& id, const std::string& base) {
  auto state = std::make_shared<corvane::app_state_lock::AppStateLock>(corvane::state::AppStateInner{});
  corvane::renderer::Renderer record;
  record.id = id;
  record.name = "Bench";
  record.manufacturer = "Corvane Test Peers";
  record.model = "Fake Renderer 1";
  record.ip = "127.0.0.1";
  record.control_url = base + "/AVTransport/control";
  record.can_play = true;
  (*state->lock())->renderers[id] = record;
  return state;
}

corvane::commands::PlayUriRequest request_for(const std::string& id, int n) {
  corvane::commands::PlayUriRequest request;
  request.renderer_id = id;
  request.uri = "http://127.0.0.1:9/bench-" + std::to_string(n) + ".flac";
  request.title = "Bench";
  request.format_id = 6;
  request.duration_secs = 200;
  return request;
}

void configure(const std::string& base, const std::string& lines) {
  (void)corvane::HttpClient().post(base + "/fake/behaviour", lines);
}

}  // namespace

int main(int argc, char** argv) {
  const int plays = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  char home[] = "/tmp/corvane-play-bench-XXXXXX";
  if (::mkdtemp(home) == nullptr) return 1;
  ::setenv("HOME", home, 1);

  corvane::FakeRendererProcess fake({"--bind", "127.0.0.1", "--no-ssdp", "--name", "Bench"});
  const std::string base = base_of(fake);
  const std::string control_url = base + "/AVTransport/control";
  auto state = state_with("bench", base);

  std::vector<double> ours;
  std::vector<double> bare;
  for (int i = 0; i < plays; ++i) {
    const auto started = Clock::now();
    const auto played = corvane::commands::play_uri(state, request_for("bench", i));
    if (!played) {
      std::fprintf(stderr, "play %d failed: %s\n", i, played.error().message.c_str());
      return 1;
    }
    ours.push_back(ms_since(started));
    const auto curl_started = Clock::now();
    if (!curl_sequence(control_url, "http://127.0.0.1:9/curl-" + std::to_string(i) + ".flac")) {
      std::fprintf(stderr, "curl sequence %d failed (is curl installed?)\n", i);
      return 1;
    }
    bare.push_back(ms_since(curl_started));
  }
  const Stats ours_stats = stats_of(ours);
  const Stats bare_stats = stats_of(bare);
  std::printf("plays: %d\n", plays);
  std::printf("play_uri to confirmed PLAYING: median %.1f ms, p95 %.1f ms\n", ours_stats.median_ms, ours_stats.p95_ms);
  std::printf("bare curl sequence:            median %.1f ms, p95 %.1f ms\n", bare_stats.median_ms, bare_stats.p95_ms);
  std::printf("ours minus curl at the median: %.1f ms\n", ours_stats.median_ms - bare_stats.median_ms);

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
      const auto played = corvane::commands::play_uri(ladder_state, request_for(id, 1000 * failing + i));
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
  std::filesystem::remove_all(home);
  return 0;
}
