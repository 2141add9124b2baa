// The proxy's conversions against ffmpeg on the same files in one run, in "x realtime" (seconds
// of audio per second of wall time): FLAC→WAV at 16/44.1 and 24/96, the AIFF→WAV rewrap at
// 24/96, DSD64→DoP WAV and DSD64→PCM FLAC. Ours is timed twice: the conversion alone (into a
// sink that drops the bytes) and as the proxy serves a cold session (request to last byte over
// loopback). ffmpeg is timed as a whole and with its start-up, measured on a short file of the
// same kind, taken off. Each figure is the best of three runs.
//
//   transcode_bench [seconds of audio per track (default 180)]
//
// ffmpeg must be installed. ffmpeg 5.1 writes at most 24-bit FLAC, so its DSD row encodes
// 24-bit samples where ours encodes 32-bit ones; DoP has no ffmpeg counterpart.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/aiff_browser.hpp"
#include "audio/dop_encoder.hpp"
#include "audio/flac_wav_transcode.hpp"
#include "audio/network_dsd_transcode.hpp"
#include "common/time.hpp"
#include "fixtures/audio_fixtures.hpp"
#include "proxy/listener.hpp"
#include "proxy/tokens.hpp"
#include "proxy/transcode_cache.hpp"
#include "support/proxy_test_support.hpp"

extern char** environ;

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string fmt_x(double times) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1fx", times);
  return text;
}

std::string fmt_ratio(double ratio) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", ratio);
  return text;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs a program with its output discarded; the wall time, or nothing when it failed.
std::optional<double> timed_run(const std::vector<std::string>& arguments) {
  const auto start = Clock::now();
  if (!fixtures::run_quietly(arguments)) return std::nullopt;
  return seconds_since(start);
}

double best_of_three(const std::function<double()>& run) {
  double best = run();
  for (int i = 0; i < 2; ++i) best = std::min(best, run());
  return best;
}

// Keeps the size of what is written, and nothing else.
class DroppingWriter final : public audio::BodyWriter {
 public:
  Status write(std::span<const std::uint8_t> bytes) override {
    size_ += bytes.size();
    return {};
  }
  Status overwrite(std::uint64_t, std::span<const std::uint8_t>) override { return {}; }
  std::uint64_t size() const override { return size_; }

 private:
  std::uint64_t size_ = 0;
};

struct Track {
  std::string label;
  fs::path path;
  fs::path short_path;  // the same kind, a tenth of a second: ffmpeg's start-up
  std::optional<proxy_session::RendererTranscode> transcode;  // none: the browser rewrap
  std::function<Status()> convert;
  std::vector<std::string> ffmpeg_tail;  // arguments after "-i input"; empty: no counterpart
};

class ProxyUnderTest {
 public:
  explicit ProxyUnderTest(proxy::TranscodeCacheLimits limits) {
    proxy::set_proxy_secret(std::vector<std::uint8_t>(32, 1));
    context_ = std::make_shared<proxy::ProxyContext>();
    context_->transcode_cache = std::make_shared<proxy::TranscodeCache>(std::move(limits));
    context_->sessions = std::make_shared<PoisonMutex<state::ProxySessionMap>>();
    proxy::ListenerOptions options;
    options.bind_address = "127.0.0.1";
    options.first_port = 0;
    options.last_port = 0;
    auto bound = proxy::ProxyListener::bind(options, context_);
    if (!bound) {
      std::fprintf(stderr, "proxy: %s\n", bound.error().message.c_str());
      std::exit(1);
    }
    listener_ = std::move(*bound);
  }

  // The whole body of a new session for the file, read and dropped; the wall time.
  double serve_cold(const Track& track) {
    const std::string id = "bench-" + std::to_string(next_id_++);
    auto session = track.transcode
                       ? proxy_session::ProxySession::network_local_file(track.path.string(), "127.0.0.1", track.transcode)
                       : proxy_session::ProxySession::local_file(track.path.string(), proxy_session::StreamConsumer::Browser);
    (*context_->sessions->lock())[id] = std::move(session);
    const auto expiry = static_cast<std::uint64_t>(time::unix_seconds(std::chrono::system_clock::now()) + 3600);
    const std::string target = "/stream/" + id + "/" + proxy::generate_token(id, expiry) + "/" + std::to_string(expiry);
    const auto start = Clock::now();
    const int fd = proxy::testing::connect_loopback(listener_->port());
    proxy::testing::send_all(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    static char buffer[1 << 20];
    std::uint64_t received = 0;
    while (true) {
      const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
      if (count <= 0) break;
      received += static_cast<std::uint64_t>(count);
    }
    ::close(fd);
    const double elapsed = seconds_since(start);
    if (received < 1000) std::fprintf(stderr, "%s: the proxy sent only %llu bytes\n", track.label.c_str(),
                                      static_cast<unsigned long long>(received));
    return elapsed;
  }

 private:
  std::shared_ptr<proxy::ProxyContext> context_;
  std::unique_ptr<proxy::ProxyListener> listener_;
  int next_id_ = 0;
};

bool make(const fs::path& path, const std::vector<std::string>& output, double seconds, int rate) {
  std::vector<std::string> arguments = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                        "anoisesrc=color=pink:amplitude=0.25:sample_rate=" + std::to_string(rate) +
                                            ":duration=" + std::to_string(seconds),
                                        "-ac", "2"};
  arguments.insert(arguments.end(), output.begin(), output.end());
  arguments.push_back(path.string());
  return fixtures::run_quietly(arguments);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 180.0;
  if (!fixtures::have_ffmpeg()) {
    std::fprintf(stderr, "needs ffmpeg\n");
    return 1;
  }
  char pattern[] = "/tmp/corvane-transcode-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir = pattern;
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);

  std::printf("making %.0f-second tracks in %s ...\n", seconds, dir.c_str());
  bool made = true;
  for (const double length : {seconds, 0.1}) {
    const std::string suffix = length == seconds ? "" : "-short";
    made = made && make(dir / ("flac16" + suffix + ".flac"), {"-c:a", "flac", "-sample_fmt", "s16"}, length, 44100);
    made = made && make(dir / ("flac24" + suffix + ".flac"),
                        {"-c:a", "flac", "-sample_fmt", "s32", "-bits_per_raw_sample", "24"}, length, 96000);
    made = made && make(dir / ("aiff24" + suffix + ".aiff"), {"-c:a", "pcm_s24be", "-f", "aiff"}, length, 96000);
    made = made && fixtures::write_dsf_file(dir / ("dsd64" + suffix + ".dsf"), {.seconds = length});
  }
  if (!made) {
    std::fprintf(stderr, "could not make the tracks\n");
    return 1;
  }

  const auto drop = [](auto convert) {
    return [convert]() -> Status {
      DroppingWriter out;
      return convert(out);
    };
  };
  std::vector<Track> tracks = {
      {"FLAC→WAV 16/44.1", dir / "flac16.flac", dir / "flac16-short.flac", proxy_session::RendererTranscode::FlacToWavLpcm,
       drop([&](audio::BodyWriter& out) { return flac_wav_transcode::flac_file_to_wav(dir / "flac16.flac", out); }),
       {"-c:a", "pcm_s16le", "-f", "wav"}},
      {"FLAC→WAV 24/96", dir / "flac24.flac", dir / "flac24-short.flac", proxy_session::RendererTranscode::FlacToWavLpcm,
       drop([&](audio::BodyWriter& out) { return flac_wav_transcode::flac_file_to_wav(dir / "flac24.flac", out); }),
       {"-c:a", "pcm_s16le", "-f", "wav"}},
      {"AIFF→WAV rewrap 24/96", dir / "aiff24.aiff", dir / "aiff24-short.aiff", std::nullopt,
       [&]() -> Status {
         const fs::path path = dir / "aiff24.aiff";
         auto layout = aiff_browser::parse_aiff_pcm_layout(path);
         if (!layout) return std::move(layout).error();
         auto image = aiff_browser::rewrap_image(*layout, fs::file_size(path));
         if (!image) return std::move(image).error();
         const int fd = ::open(path.c_str(), O_RDONLY);
         auto written = aiff_browser::write_rewrap_range(fd, *image, 0, image->total_bytes(),
                                                         [](std::span<const std::uint8_t>) { return Status(); });
         ::close(fd);
         return written;
       },
       {"-c:a", "pcm_s24le", "-f", "wav"}},
      {"DSD64→DoP WAV", dir / "dsd64.dsf", dir / "dsd64-short.dsf", proxy_session::RendererTranscode::DsdToDopWav,
       drop([&](audio::BodyWriter& out) { return dop_encoder::encode_dsd_path_to_dop_wav24(dir / "dsd64.dsf", out); }),
       {}},
      {"DSD64→PCM FLAC", dir / "dsd64.dsf", dir / "dsd64-short.dsf", proxy_session::RendererTranscode::DsdToPcmFlac,
       drop([&](audio::BodyWriter& out) {
         return network_dsd_transcode::encode_dsd_path_to_pcm_flac(dir / "dsd64.dsf", out);
       }),
       {"-c:a", "flac", "-sample_fmt", "s32", "-f", "flac"}},
  };

  // Cold sessions only: every body is converted anew.
  ProxyUnderTest proxy({256ull << 20, 1ull << 30, 16ull << 20, dir / "cache" / "transcode"});
  std::printf("\n%-24s %11s %11s %11s %15s %9s %9s\n", "x realtime", "conversion", "proxy cold", "ffmpeg",
              "ffmpeg-startup", "ratio", "ratio-su");
  for (const auto& track : tracks) {
    const double alone = best_of_three([&] {
      const auto start = Clock::now();
      if (auto converted = track.convert(); !converted) {
        std::fprintf(stderr, "%s: %s\n", track.label.c_str(), converted.error().message.c_str());
      }
      return seconds_since(start);
    });
    const double served = best_of_three([&] { return proxy.serve_cold(track); });
    std::string ffmpeg_text = "-";
    std::string startup_text = "-";
    std::string ratio_text = "-";
    std::string ratio_startup_text = "-";
    if (!track.ffmpeg_tail.empty()) {
      const auto ffmpeg_for = [&](const fs::path& input) {
        std::vector<std::string> arguments = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", input.string()};
        arguments.insert(arguments.end(), track.ffmpeg_tail.begin(), track.ffmpeg_tail.end());
        arguments.push_back("/dev/null");
        return best_of_three([&] { return timed_run(arguments).value_or(1e9); });
      };
      const double whole = ffmpeg_for(track.path);
      const double startup = ffmpeg_for(track.short_path);
      ffmpeg_text = fmt_x(seconds / whole);
      startup_text = fmt_x(seconds / std::max(whole - startup, 1e-6));
      std::printf("%-24s ffmpeg start-up %.0f ms\n", track.label.c_str(), startup * 1000);
      ratio_text = fmt_ratio(whole / alone);
      ratio_startup_text = fmt_ratio(std::max(whole - startup, 1e-6) / alone);
    }
    std::printf("%-24s %11s %11s %11s %15s %9s %9s\n", track.label.c_str(), fmt_x(seconds / alone).c_str(),
                fmt_x(seconds / served).c_str(), ffmpeg_text.c_str(), startup_text.c_str(), ratio_text.c_str(),
                ratio_startup_text.c_str());
  }
  std::printf("\nratio: ffmpeg's whole time over our conversion's; ratio-su: the same with ffmpeg's start-up taken\n"
              "off (above 1.0: ours is faster).\n"
              "ffmpeg 5.1 writes at most 24-bit FLAC: its DSD64 row encodes 24-bit samples, ours 32-bit.\n");
  fs::remove_all(dir);
  return 0;
}
