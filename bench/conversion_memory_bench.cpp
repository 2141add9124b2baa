// Peak memory of one conversion to WAV of a network track, which the proxy fetches whole before
// it decodes: a FLAC just under the fetch's 1 GiB bound, announced with its length and sent
// without one, and a body past the bound, which is refused. Each figure is how far this
// process's peak resident set (VmHWM, reset before each case) rose above its resident set at
// the start of the case, while a client fetched the converted stream through the proxy.
//
//   conversion_memory_bench [MiB of FLAC (default 1000)]
//
// Needs root (the origin is a second machine, one side of a network namespace pair: the proxy
// fetches from no address of its own computer) and ffmpeg, and about three times the FLAC's
// size of free disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "fixtures/audio_fixtures.hpp"
#include "proxy/listener.hpp"
#include "proxy/port_state.hpp"
#include "proxy/tokens.hpp"
#include "support/origin_lan.hpp"
#include "support/proxy_test_support.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kFetchBound = 1024 * kMiB;

std::uint64_t status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.starts_with(prefix)) return std::strtoull(line.c_str() + prefix.size(), nullptr, 10);
  }
  return 0;
}

// From here on VmHWM is the peak since this call.
void reset_peak_resident_set() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Sends the file, then `padding` zero bytes; with a Content-Length when `announce` is set, else
// to the end of the connection.
void send_file(int socket, const fs::path& path, std::uint64_t padding, bool announce) {
  const std::uint64_t size = fs::file_size(path);
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: audio/flac\r\nConnection: close\r\n";
  if (announce) head += "Content-Length: " + std::to_string(size + padding) + "\r\n";
  proxy::testing::send_all(socket, head + "\r\n");
  std::vector<char> buffer(kMiB);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got <= 0) break;
    proxy::testing::send_all(socket, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  ::close(fd);
  const std::string zeros(kMiB, '\0');
  for (std::uint64_t sent = 0; sent < padding; sent += zeros.size()) proxy::testing::send_all(socket, zeros);
}

struct Fetched {
  std::string status_line;
  std::uint64_t body_bytes = 0;
};

Fetched fetch_through_proxy(std::uint16_t port, const std::string& target) {
  const int fd = proxy::testing::connect_loopback(port);
  proxy::testing::send_all(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  Fetched fetched;
  std::string head;
  std::vector<char> buffer(kMiB);
  for (;;) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) break;
    if (fetched.status_line.empty()) {
      head.append(buffer.data(), static_cast<std::size_t>(got));
      const auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      fetched.status_line = head.substr(0, head.find("\r\n"));
      fetched.body_bytes = head.size() - end - 4;
      continue;
    }
    fetched.body_bytes += static_cast<std::uint64_t>(got);
  }
  ::close(fd);
  return fetched;
}

bool make_flac(const fs::path& path, double seconds) {
  return fixtures::run_quietly({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                "anoisesrc=color=white:amplitude=1:sample_rate=192000:duration=" + std::to_string(seconds),
                                "-ac", "2", "-c:a", "flac", "-compression_level", "0", "-sample_fmt", "s32",
                                "-bits_per_raw_sample", "24", path.string()});
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t target_bytes = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000) * kMiB;
  if (!fixtures::have_ffmpeg()) {
    std::fprintf(stderr, "needs ffmpeg\n");
    return 1;
  }
  char pattern[] = "/tmp/corvane-conversion-memory-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir = pattern;
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);

  // White noise hardly compresses: a short take gives the bytes per second of the long one.
  const fs::path flac = dir / "noise.flac";
  if (!make_flac(flac, 5.0)) {
    std::fprintf(stderr, "could not make the FLAC\n");
    return 1;
  }
  const double seconds = 5.0 * static_cast<double>(target_bytes) / static_cast<double>(fs::file_size(flac));
  if (!make_flac(flac, seconds)) {
    std::fprintf(stderr, "could not make the FLAC\n");
    return 1;
  }
  const std::uint64_t flac_bytes = fs::file_size(flac);
  if (flac_bytes > kFetchBound) {
    std::fprintf(stderr, "the FLAC (%llu bytes) is past the fetch's bound: ask for fewer MiB\n",
                 static_cast<unsigned long long>(flac_bytes));
    return 1;
  }

  proxy::testing::OriginLan lan;
  if (!lan.available()) {
    std::fprintf(stderr, "needs root: network namespaces\n");
    return 1;
  }
  const std::uint64_t padding = kFetchBound - flac_bytes + 64 * kMiB;
  proxy::testing::OriginUpstream origin(
      [&](int socket, const std::string& request) {
        if (request.starts_with("GET /sized.flac ")) send_file(socket, flac, 0, true);
        else if (request.starts_with("GET /unsized.flac ")) send_file(socket, flac, 0, false);
        else send_file(socket, flac, padding, false);
      },
      lan);

  proxy::set_proxy_secret(std::vector<std::uint8_t>(32, 7));
  auto context = std::make_shared<proxy::ProxyContext>();
  context->sessions = std::make_shared<PoisonMutex<state::ProxySessionMap>>();
  proxy::ListenerOptions options;
  options.bind_address = "127.0.0.1";
  options.first_port = 0;
  options.last_port = 0;
  auto listener = proxy::ProxyListener::bind(options, context);
  if (!listener) {
    std::fprintf(stderr, "proxy: %s\n", listener.error().message.c_str());
    return 1;
  }

  std::printf("FLAC of %.0f s, %.1f MiB; fetch bound %llu MiB\n", seconds, static_cast<double>(flac_bytes) / kMiB,
              static_cast<unsigned long long>(kFetchBound / kMiB));
  std::printf("%-44s %14s %16s  %s\n", "case", "peak RSS +MiB", "WAV MiB sent", "answer");
  const struct {
    const char* label;
    const char* path;
  } cases[] = {
      {"FLAC under the bound, Content-Length", "/sized.flac"},
      {"FLAC under the bound, no Content-Length", "/unsized.flac"},
      {"body past the bound, no Content-Length", "/oversized.flac"},
  };
  int next_id = 0;
  for (const auto& c : cases) {
    const std::string id = "memory-" + std::to_string(next_id++);
    auto session = proxy_session::ProxySession::https_network(origin.url(c.path), "127.0.0.1");
    session.network_delivery = proxy_session::RendererTranscode::FlacToWavLpcm;
    (*context->sessions->lock())[id] = std::move(session);
    const auto expiry = static_cast<std::uint64_t>(time::unix_seconds(std::chrono::system_clock::now()) + 3600);
    const std::string target = "/stream/" + id + "/" + proxy::generate_token(id, expiry) + "/" + std::to_string(expiry);

    const std::uint64_t before_kib = status_kib("VmRSS");
    reset_peak_resident_set();
    const Fetched fetched = fetch_through_proxy((*listener)->port(), target);
    const std::uint64_t peak_kib = status_kib("VmHWM");
    std::printf("%-44s %14.0f %16.1f  %s\n", c.label, static_cast<double>(peak_kib - before_kib) / 1024.0,
                static_cast<double>(fetched.body_bytes) / kMiB, fetched.status_line.c_str());
    std::fflush(stdout);
    context->transcode_cache->clear();
  }
  listener->reset();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
