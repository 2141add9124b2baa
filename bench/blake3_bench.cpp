// BLAKE3 throughput of our hasher (the official C implementation underneath) on one thread,
// next to `b3sum --num-threads 1` (Debian's b3sum) hashing the same 1 GiB file from the page
// cache, and OpenSSL's SHA-256 for scale. The machine may be shared: compare the best of
// several runs, or the CPU columns (b3sum's own CPU time is its counter).

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "common/blake3.hpp"
#include "common/hash.hpp"

namespace {

constexpr std::int64_t kFileBytes = std::int64_t{1} << 30;

std::vector<std::uint8_t> make_buffer(std::size_t length) {
  std::vector<std::uint8_t> buffer(length);
  for (std::size_t i = 0; i < length; ++i) buffer[i] = static_cast<std::uint8_t>(i % 251);
  return buffer;
}

// A 1 GiB file of varied bytes in a private temporary folder, removed at exit.
struct BigFile {
  std::filesystem::path dir;
  std::filesystem::path path;
  BigFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-blake3-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    path = dir / "one-gib.bin";
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint8_t> block = make_buffer(1 << 20);
    for (std::int64_t written = 0; written < kFileBytes; written += static_cast<std::int64_t>(block.size())) {
      for (std::size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<std::uint8_t>(written >> 20);
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    }
  }
  ~BigFile() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

const BigFile& big_file() {
  static BigFile file;
  return file;
}

// Mapped and hashed in one pass, as b3sum reads a large file.
void blake3_file_1gib(benchmark::State& state) {
  const auto& file = big_file();
  for (auto _ : state) {
    const int fd = ::open(file.path.c_str(), O_RDONLY);
    void* mapped = ::mmap(nullptr, static_cast<std::size_t>(kFileBytes), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) {
      state.SkipWithError("mmap failed");
      return;
    }
    corvane::blake3::Hasher hasher;
    hasher.update(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(mapped),
                                                static_cast<std::size_t>(kFileBytes)));
    benchmark::DoNotOptimize(hasher.finalize());
    ::munmap(mapped, static_cast<std::size_t>(kFileBytes));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFileBytes);
}
BENCHMARK(blake3_file_1gib)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void b3sum_file_1gib(benchmark::State& state) {
  const auto& file = big_file();
  if (std::system("b3sum --version > /dev/null 2>&1") != 0) {
    state.SkipWithError("b3sum is not installed (scripts/install-deps)");
    return;
  }
  const std::string command = "b3sum --num-threads 1 '" + file.path.string() + "' > /dev/null";
  rusage before{};
  ::getrusage(RUSAGE_CHILDREN, &before);
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("b3sum failed");
  }
  rusage after{};
  ::getrusage(RUSAGE_CHILDREN, &after);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  // The child's own CPU time: the benchmark's CPU column only sees this process waiting.
  const double cpu = secs(after.ru_utime) - secs(before.ru_utime) + secs(after.ru_stime) - secs(before.ru_stime);
  state.counters["b3sum_cpu_ms_per_gib"] = cpu * 1e3 / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFileBytes);
}
BENCHMARK(b3sum_file_1gib)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void blake3_one_shot(benchmark::State& state) {
  const auto buffer = make_buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(corvane::blake3::hash(buffer));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(blake3_one_shot)->Arg(64 * 1024)->Arg(1024 * 1024);

// Streamed in 16 KiB reads.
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
