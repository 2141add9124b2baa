// BLAKE3 throughput of our portable implementation, next to OpenSSL's SHA-256 for scale.

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/blake3.hpp"
#include "common/hash.hpp"

namespace {

std::vector<std::uint8_t> make_buffer(std::size_t length) {
  std::vector<std::uint8_t> buffer(length);
  for (std::size_t i = 0; i < length; ++i) buffer[i] = static_cast<std::uint8_t>(i % 251);
  return buffer;
}

void blake3_one_shot(benchmark::State& state) {
  const auto buffer = make_buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(corvane::blake3::hash(buffer));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(blake3_one_shot)->Arg(64 * 1024)->Arg(1024 * 1024);

// Streamed in 16 KiB reads, as the content-hash job reads a file.
void blake3_streamed(benchmark::State& state) {
  const auto buffer = make_buffer(static_cast<std::size_t>(state.range(0)));
  constexpr std::size_t kRead = 16 * 1024;
  for (auto _ : state) {
    corvane::blake3::Hasher hasher;
    for (std::size_t offset = 0; offset < buffer.size(); offset += kRead) {
      const std::size_t length = std::min(kRead, buffer.size() - offset);
      hasher.update(std::span<const std::uint8_t>(buffer.data() + offset, length));
    }
    benchmark::DoNotOptimize(hasher.finalize());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(blake3_streamed)->Arg(64 * 1024)->Arg(1024 * 1024);

void sha256_one_shot(benchmark::State& state) {
  const auto buffer = make_buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(corvane::hash::sha256(buffer));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(sha256_one_shot)->Arg(64 * 1024)->Arg(1024 * 1024);

}  // namespace
