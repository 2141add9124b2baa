// What the proxy's judge adds to each upstream connect it opens: it lists this computer's
// addresses afresh at every connect, so that an address the computer has just taken is refused
// at once, and compares the address connected to with each of them. Each size is a network
// namespace of its own whose loopback holds that many addresses beside its own, half IPv4 and
// half IPv6 (needs root). For scale, a plain TCP connect and accept on the same loopback.
//
//   cmake --build build --target address_judge_bench && build/bench/address_judge_bench

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "common/http_client.hpp"
#include "net/lan_address.hpp"
#include "proxy/upstream_target.hpp"
#include "support/netns_sandbox.hpp"

namespace {

using namespace corvane;

std::vector<std::string> extra_addresses(int count) {
  std::vector<std::string> addresses;
  for (int index = 0; index < count / 2; ++index) {
    addresses.push_back(fmt::format("10.90.{}.{}/32", index / 250, 1 + index % 250));
    addresses.push_back(fmt::format("fd00:90::{:x}/128", index + 1));
  }
  return addresses;
}

void BM_JudgeOneConnect(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const testing::NetnsSandbox sandbox("judgebench", extra_addresses(count), false);
  if (!sandbox.available()) {
    state.SkipWithError("network namespaces need root");
    return;
  }
  const testing::NetnsSandbox::Entered inside(sandbox);
  const auto judge = proxy::upstream_connection_judge(std::make_shared<proxy::LanAddress>());
  // An origin elsewhere: every address of this computer is compared with it.
  const HttpConnectTarget target{"cdn.example", "2001:db8:90::7", 443};
  if (!judge(target).ok()) {
    state.SkipWithError("the judge refused an origin elsewhere");
    return;
  }
  for (auto _ : state) {
    auto verdict = judge(target);
    benchmark::DoNotOptimize(verdict);
  }
  state.counters["addresses"] = count;
}
BENCHMARK(BM_JudgeOneConnect)->Arg(4)->Arg(256)->Unit(benchmark::kMicrosecond);

void BM_LoopbackConnect(benchmark::State& state) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    state.SkipWithError("no loopback listener");
    ::close(listener);
    return;
  }
  for (auto _ : state) {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(accepted);
    ::close(client);
  }
  ::close(listener);
}
BENCHMARK(BM_LoopbackConnect)->Unit(benchmark::kMicrosecond);

}  // namespace
