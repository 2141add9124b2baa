// Thumbnails per second from a set of real covers (JPEG and PNG, 1000 to 1600 pixels), our
// thumbnail maker next to `vipsthumbnail -s 200x200` at quality 85 on the same files, in one
// run. The reference runs as one process over the whole set so its start-up is spread thin.

#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "covers/thumb_cache.hpp"
#include "lib/vips/image.hpp"

namespace {

using namespace corvane;

struct CoverSet {
  std::filesystem::path dir;
  std::vector<std::filesystem::path> files;
  std::vector<std::string> bytes;

  CoverSet() {
    char pattern[] = "/tmp/corvane-thumb-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    for (int i = 0; i < 24; ++i) {
      const bool png = i % 3 == 0;
      const int side = 1000 + 25 * i;
      auto encoded = vips::encode_gradient_image(side, side * 3 / 4, 3, png ? vips::Format::Png : vips::Format::Jpeg);
      if (!encoded) continue;
      const auto path = dir / ("cover" + std::to_string(i) + (png ? ".png" : ".jpg"));
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(encoded->data()),
                                                  static_cast<std::streamsize>(encoded->size()));
      files.push_back(path);
      bytes.emplace_back(encoded->begin(), encoded->end());
    }
  }
  ~CoverSet() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

const CoverSet& covers() {
  static const CoverSet set;
  return set;
}

void BM_OurThumbnails(benchmark::State& state) {
  const auto& set = covers();
  for (auto _ : state) {
    for (const auto& source : set.bytes) {
      auto jpeg = thumb_cache::generate_thumbnail_jpeg(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(source.data()), source.size()));
      if (!jpeg) state.SkipWithError(jpeg.error().message.c_str());
      benchmark::DoNotOptimize(jpeg);
    }
  }
  state.counters["thumbs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * set.bytes.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OurThumbnails)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Vipsthumbnail(benchmark::State& state) {
  const auto& set = covers();
  const auto out = set.dir / "ref";
  std::filesystem::create_directories(out);
  std::vector<std::string> arguments = {"vipsthumbnail", "-s", "200x200", "-o", (out / "%s.jpg[Q=85]").string()};
  for (const auto& file : set.files) arguments.push_back(file.string());
  for (auto _ : state) {
    const pid_t child = ::fork();
    if (child == 0) {
      std::vector<char*> argv;
      for (auto& argument : arguments) argv.push_back(argument.data());
      argv.push_back(nullptr);
      ::execvp("vipsthumbnail", argv.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("vipsthumbnail failed");
  }
  state.counters["thumbs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * set.files.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Vipsthumbnail)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
