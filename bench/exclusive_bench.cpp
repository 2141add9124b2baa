// The exclusive engine's cost and latency, through the ALSA backend into alsa-lib's `null` PCM
// (a DAC described in a private ~/.asoundrc, as a user would), beside ffmpeg playing the same
// file to the same PCM:
//   exclusive_cpu/pcm_192_24   CPU seconds per minute of audio, counter "ffmpeg_cpu_per_min" beside it
//   exclusive_cpu/dsd128_dop   the same for DSD128 as DoP (ffmpeg has no DoP)
//   exclusive_first_sample     time from play to the first sample written (file-backed device)
// Underruns under load are measured by bench/exclusive/underruns.sh with stress-ng.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fixtures/audio_fixtures.hpp"
#include "local_output/exclusive_audio.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace corvane;

fs::path bench_home() {
  static const fs::path home = [] {
    const fs::path dir = fs::temp_directory_path() / ("corvane-exclusive-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / ".asoundrc") << "pcm.benchdac { type null hint { show on description \"Bench DAC\" } }\n";
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("CORVANE_AUDIO_OUTPUT_DEVICES", (dir / "devices.json").c_str(), 1);
    std::ofstream(dir / "devices.json")
        << R"([{"name": "Paced DAC", "uid": "usb:1:2:3:0", "formats": ["S16_LE", "S24_3LE"], "capture": ")"
        << (dir / "paced.raw").string() << R"(", "realtime": true, "period_frames": 256}])";
    return dir;
  }();
  return home;
}

double cpu_seconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double self_cpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return cpu_seconds(usage);
}

// ffmpeg's CPU seconds for playing the file to the same null PCM.
double ffmpeg_cpu(const fs::path& file) {
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-loglevel", "error", "-i", file.string(), "-f", "alsa",
                                   "benchdac"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return 0;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  return cpu_seconds(usage);
}

void play_to_end(local_output::ExclusiveAudioEngine& engine, local_output::PlayRequest request) {
  if (!engine.play_with_mode(std::move(request))) return;
  while (!engine.get_state().ended && engine.get_state().end_reason.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

local_output::PlayRequest request_for(const std::string& device, const fs::path& file, bool dsd) {
  local_output::PlayRequest request;
  request.device = *audio_devices::resolve_device_id(*platform::audio_output::make_system_audio_outputs(), device);
  request.device_key = device;
  request.url = "file://" + file.string();
  request.sample_rate = dsd ? 5'644'800 : 192000;
  request.bit_depth = 24;
  request.is_dsd = dsd;
  request.use_dop = dsd;
  return request;
}

void exclusive_cpu(benchmark::State& state, bool dsd) {
  const fs::path home = bench_home();
  const double seconds = 30;
  const fs::path file = home / (dsd ? "tone128.dsf" : "tone192.flac");
  if (!fs::exists(file)) {
    fixtures::AudioSpec spec;
    spec.seconds = seconds;
    spec.sample_rate = 192000;
    spec.bits = 24;
    const bool made = dsd ? fixtures::write_dsf_file(file, {seconds, 5'644'800, 2, 1000})
                          : fixtures::make_audio_file(file, spec);
    if (!made) return state.SkipWithError("could not make the track");
  }
  local_output::EngineOptions options;
  options.prefill_seconds = 0.2;
  local_output::ExclusiveAudioEngine engine(options);
  double used = 0;
  for (auto _ : state) {
    const double before = self_cpu();
    play_to_end(engine, request_for("Bench DAC", file, dsd));
    used += self_cpu() - before;
    (void)engine.stop();
  }
  state.counters["cpu_per_min"] = used / static_cast<double>(state.iterations()) / (seconds / 60);
  if (!dsd) state.counters["ffmpeg_cpu_per_min"] = ffmpeg_cpu(file) / (seconds / 60);
}

void exclusive_first_sample(benchmark::State& state) {
  const fs::path home = bench_home();
  const fs::path file = home / "short.flac";
  if (!fs::exists(file)) {
    fixtures::AudioSpec spec;
    spec.seconds = 3;
    if (!fixtures::make_audio_file(file, spec)) return state.SkipWithError("could not make the track");
  }
  local_output::ExclusiveAudioEngine engine;
  const fs::path capture = home / "paced.raw";
  std::vector<double> times;
  for (auto _ : state) {
    for (int play = 0; play < 20; ++play) {
      fs::remove(capture);
      const auto started = std::chrono::steady_clock::now();
      auto request = request_for("Paced DAC", file, false);
      request.sample_rate = 44100;
      if (auto played = engine.play_with_mode(std::move(request)); !played) {
        return state.SkipWithError(played.error().message.c_str());
      }
      std::error_code error;
      while (fs::file_size(capture, error) == 0 || error) {
        error.clear();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
      (void)engine.stop();
    }
  }
  std::sort(times.begin(), times.end());
  state.counters["median_ms"] = times[times.size() / 2];
}

BENCHMARK_CAPTURE(exclusive_cpu, pcm_192_24, false)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(exclusive_cpu, dsd128_dop, true)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(exclusive_first_sample)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// 192/24 on the paced file-backed device with stress-ng loading the same cores: how often the
// device ran dry (CORVANE_BENCH_UNDERRUN_SECONDS, 300 unless set). Run it pinned:
//   taskset -c 0,1 build/bench/exclusive_bench --benchmark_filter=underruns
void exclusive_underruns_under_load(benchmark::State& state) {
  const fs::path home = bench_home();
  const char* configured = std::getenv("CORVANE_BENCH_UNDERRUN_SECONDS");
  const double seconds = configured != nullptr ? std::atof(configured) : 300;
  const fs::path file = home / "load192.flac";
  fixtures::AudioSpec spec;
  spec.seconds = seconds;
  spec.sample_rate = 192000;
  spec.bits = 24;
  if (!fs::exists(file) && !fixtures::make_audio_file(file, spec)) return state.SkipWithError("could not make the track");
  std::ofstream(home / "devices.json")
      << R"([{"name": "Paced DAC", "uid": "usb:1:2:3:0", "formats": ["S24_3LE"], "rates": [192000], "capture": ")"
      << (home / "load.raw").string() << R"(", "realtime": true, "period_frames": 1920}])";
  std::vector<std::string> args = {"stress-ng", "--cpu", "2", "--vm", "2", "--taskset", "0,1", "--timeout",
                                   std::to_string(static_cast<int>(seconds) + 5) + "s", "--quiet"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t stress = 0;
    const bool loaded = posix_spawnp(&stress, "stress-ng", nullptr, nullptr, argv.data(), environ) == 0;
    local_output::ExclusiveAudioEngine engine;
    auto request = request_for("Paced DAC", file, false);
    play_to_end(engine, std::move(request));
    const auto played = engine.get_state();
    state.counters["device_underruns"] = static_cast<double>(played.device_underruns);
    state.counters["starved_samples"] = static_cast<double>(played.underrun_samples);
    state.counters["stress_ng"] = loaded ? 1 : 0;
    (void)engine.stop();
    fs::remove(home / "load.raw");
    if (loaded) {
      ::kill(stress, SIGTERM);
      ::waitpid(stress, nullptr, 0);
    }
  }
}

BENCHMARK(exclusive_underruns_under_load)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
