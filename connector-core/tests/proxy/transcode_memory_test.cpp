// Converted bodies larger than the cache's memory bound live in files: many sessions of them
// leave the process no bigger than the bound plus one conversion in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "fixtures/dsd_aiff_fixtures.hpp"
#include "proxy/listener.hpp"
#include "proxy/tokens.hpp"
#include "proxy/transcode_cache.hpp"
#include "support/proxy_test_support.hpp"

namespace corvane::proxy {
namespace {

std::uint64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// The body's length, read and dropped as it arrives.
std::uint64_t fetch_and_drop(std::uint16_t port, const std::string& target) {
  const int fd = testing::connect_loopback(port);
  testing::send_all(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::uint64_t received = 0;
  char buffer[65536];
  while (true) {
    const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count <= 0) break;
    received += static_cast<std::uint64_t>(count);
  }
  ::close(fd);
  return received;
}

TEST(TranscodeMemory, TwentyLargeBodiesStayOutOfMemory) {
  constexpr std::uint64_t kMemoryBound = 8ull << 20;
  constexpr std::uint64_t kOneConversion = 24ull << 20;
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("memory-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  set_proxy_secret(std::vector<std::uint8_t>(32, 0x11));
  // 24-bit noise does not compress: its FLAC is about as large as the samples, 12 MB.
  const auto path = dir / "noise.aiff";
  fixtures::write_bytes(path, fixtures::aiff_file({.bits = 24, .sample_rate = 48000,
                                                   .sound = fixtures::random_bytes(12u << 20, 51)}));
  auto context = std::make_shared<ProxyContext>();
  context->transcode_cache =
      std::make_shared<TranscodeCache>(TranscodeCacheLimits{kMemoryBound, 4ull << 30, 2ull << 20, dir / "spill"});
  context->sessions = std::make_shared<PoisonMutex<state::ProxySessionMap>>();
  std::vector<std::string> targets;
  for (int i = 0; i < 20; ++i) {
    const std::string id = "memory-" + std::to_string(i);
    (*context->sessions->lock())[id] = proxy_session::ProxySession::network_local_file(
        path.string(), "127.0.0.1", proxy_session::RendererTranscode::AiffToFlac);
    const auto expiry = static_cast<std::uint64_t>(time::unix_seconds(std::chrono::system_clock::now()) + 3600);
    targets.push_back("/stream/" + id + "/" + generate_token(id, expiry) + "/" + std::to_string(expiry));
  }
  ListenerOptions options;
  options.bind_address = "127.0.0.1";
  options.first_port = 0;
  options.last_port = 0;
  auto listener = ProxyListener::bind(options, context);
  ASSERT_TRUE(listener.ok());

  const std::uint64_t baseline = resident_bytes();
  std::atomic<bool> running{true};
  std::atomic<std::uint64_t> peak{baseline};
  std::thread sampler([&] {
    while (running) {
      peak = std::max(peak.load(), resident_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::uint64_t served = 0;
  for (const auto& target : targets) served += fetch_and_drop((*listener)->port(), target);
  running = false;
  sampler.join();

  EXPECT_GT(served, 20ull * (10ull << 20));
  EXPECT_LE(context->transcode_cache->memory_bytes(), kMemoryBound);
  EXPECT_GT(context->transcode_cache->disk_bytes(), 0u);
  EXPECT_LT(peak.load() - baseline, kMemoryBound + kOneConversion)
      << "baseline " << baseline << ", peak " << peak.load();
  listener->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::proxy
