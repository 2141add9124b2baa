// The library engine's core costs: one catalogue open with migrations done, job-queue enqueue
// and claim throughput, and the parallel drain over a generated tree of 10,000 files with the
// content hash as its job work, next to reading (and digesting) the same files in one thread.

#include <fcntl.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/blake3.hpp"
#include "corvane-local/io.hpp"
#include "corvane-local/jobs/handlers.hpp"
#include "corvane-local/jobs/parallel_drain.hpp"
#include "corvane-local/library.hpp"

namespace {

using namespace corvane;
using namespace corvane::local;
using namespace std::chrono_literals;

constexpr int kTreeFiles = 10'000;
constexpr std::size_t kFileBytes = 32 * 1024;

std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvane-engine-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

Config config_in(const std::filesystem::path& root) {
  Config config;
  config.db_path = root / "local-core" / "corvane-local.sqlite";
  config.artwork_dir = root / "local-core" / "artwork";
  config.cover_cache_dir = root / "cover_cache";
  config.thumbs_dir = root / "thumbs";
  return config;
}

// A generated music tree: 100 album folders of 100 files each.
struct Tree {
  std::filesystem::path root = make_temp_dir();
  std::vector<std::string> files;
  Tree() {
    std::vector<char> content(kFileBytes);
    for (int i = 0; i < kTreeFiles; ++i) {
      const auto dir = root / "music" / ("album" + std::to_string(i / 100));
      std::filesystem::create_directories(dir);
      for (std::size_t b = 0; b < content.size(); ++b) content[b] = static_cast<char>((b * 31 + i) & 0xFF);
      const auto path = dir / ("track" + std::to_string(i) + ".flac");
      std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
      files.push_back(path.string());
    }
  }
  ~Tree() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

Tree& tree() {
  static Tree instance;
  return instance;
}

// The tags of a file are its content hash here, so the drain's whole road (claim, bounded read,
// writer batch, commit) runs on real files.
struct DigestTags : jobs::DecodedTags {
  std::int64_t file_id = 0;
  std::string digest;
};

class DigestHandlers : public jobs::JobHandlers {
 public:
  Status read_tags_for_job(LocalLibrary&, const jobs::ClaimedJob&) override { return Error("unused"); }
  jobs::TagDecodeResult decode_read_tags_for_job(LocalLibrary& library, std::optional<std::int64_t> id,
                                                 const std::optional<std::string>& path) override {
    auto hashed = library.hash_file_bytes_for_job_io(id, path);
    if (!hashed) return jobs::TagDecodeFailure{false, id, hashed.error().message};
    auto tags = std::make_shared<DigestTags>();
    tags->file_id = hashed->file_id;
    tags->digest = hashed->digest;
    return std::shared_ptr<const jobs::DecodedTags>(tags);
  }
  Status persist_read_tags_in_transaction(LocalLibrary&, sqlite::Database& db, const jobs::ClaimedJob& job,
                                          std::int64_t, const jobs::DecodedTags& decoded) override {
    const auto& tags = static_cast<const DigestTags&>(decoded);
    if (auto s = LocalLibrary::persist_hash_on_connection(db, tags.file_id, tags.digest); !s) return s;
    return LocalLibrary::complete_job_on_connection(db, job);
  }
  Status extract_artwork_for_job(LocalLibrary&, const jobs::ClaimedJob&) override { return Error("unused"); }
  Result<std::shared_ptr<const jobs::ArtworkPlan>> prepare_artwork_for_job_io(
      LocalLibrary&, std::optional<std::int64_t>, const std::optional<std::string>&) override {
    return std::shared_ptr<const jobs::ArtworkPlan>();
  }
  Status persist_artwork_on_connection(sqlite::Database&, const jobs::ArtworkPlan&) override { return {}; }
};

// Registers the tree as files of one folder and queues one read-tags job per file.
std::int64_t load_tree(LocalLibrary& library, bool with_jobs) {
  DbConnectionGuard db = library.connection();
  auto transaction = sqlite::Transaction::begin(*db);
  (void)db->execute("INSERT INTO folders(path, enabled, created_at, updated_at) VALUES (?1, 1, 'x', 'x')",
                    (tree().root / "music").string());
  const std::int64_t folder = db->last_insert_rowid();
  for (const auto& path : tree().files) {
    (void)db->execute(
        "INSERT INTO files(folder_id, absolute_path, path_key, relative_path, file_name, extension, "
        "size_bytes, modified_at) VALUES (?1, ?2, ?2, 'r', 'f', 'flac', ?3, 'x')",
        folder, path, static_cast<std::int64_t>(kFileBytes));
    if (with_jobs) {
      (void)db->execute(
          "INSERT INTO scan_jobs(folder_id, file_id, file_path, job_type) VALUES (?1, ?2, ?3, 'read_tags')",
          folder, db->last_insert_rowid(), path);
    }
  }
  (void)transaction->commit();
  return folder;
}

void catalogue_open_migrated(benchmark::State& state) {
  const auto root = make_temp_dir();
  { (void)LocalLibrary::open(config_in(root)); }
  for (auto _ : state) {
    auto library = LocalLibrary::open(config_in(root));
    if (!library) state.SkipWithError(library.error().message.c_str());
    benchmark::DoNotOptimize(library);
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(catalogue_open_migrated)->Unit(benchmark::kMillisecond);

void job_queue_enqueue(benchmark::State& state) {
  const auto root = make_temp_dir();
  auto library = LocalLibrary::open(config_in(root));
  const int batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    DbConnectionGuard db = library->connection();
    auto transaction = sqlite::Transaction::begin(*db);
    for (int i = 0; i < batch; ++i) {
      (void)db->execute("INSERT INTO scan_jobs(file_path, job_type) VALUES (?1, 'read_tags')",
                        "/m/" + std::to_string(i));
    }
    (void)transaction->commit();
  }
  state.SetItemsProcessed(state.iterations() * batch);
  std::filesystem::remove_all(root);
}
BENCHMARK(job_queue_enqueue)->Arg(1000)->Unit(benchmark::kMillisecond);

// One claim (UPDATE ... RETURNING on the write connection) and its completion per item.
void job_queue_claim_complete(benchmark::State& state) {
  const auto root = make_temp_dir();
  auto library = LocalLibrary::open(config_in(root));
  {
    DbConnectionGuard db = library->connection();
    auto transaction = sqlite::Transaction::begin(*db);
    for (int i = 0; i < 200'000; ++i) {
      (void)db->execute("INSERT INTO scan_jobs(file_path, job_type) VALUES (?1, 'read_tags')",
                        "/m/" + std::to_string(i));
    }
    (void)transaction->commit();
  }
  for (auto _ : state) {
    auto attempt = library->atomic_claim_read_tags_job(std::nullopt, std::int64_t{1});
    if (!attempt || !std::holds_alternative<jobs::Claimed>(*attempt)) {
      state.SkipWithError("queue ran dry");
      break;
    }
    DbConnectionGuard db = library->connection();
    (void)LocalLibrary::complete_job_on_connection(*db, std::get<jobs::Claimed>(*attempt).job);
  }
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(root);
}
BENCHMARK(job_queue_claim_complete)->Iterations(20'000)->Unit(benchmark::kMicrosecond);

// The process's CPU time so far (every thread), in seconds.
double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void drain_content_hash_tree(benchmark::State& state) {
  (void)tree();
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto root = make_temp_dir();
    auto library = LocalLibrary::open(config_in(root));
    library->set_job_handlers(std::make_shared<DigestHandlers>());
    const std::int64_t folder = load_tree(*library, true);
    jobs::parallel_drain::ParallelScanDrainOptions options;
    options.workers = static_cast<std::size_t>(state.range(0));
    state.ResumeTiming();
    const double cpu_before = process_cpu_seconds();
    auto counts = jobs::parallel_drain::drain_read_tags_blocking(
        *library, jobs::parallel_drain::parallel_drain_folder_ids({folder}), options, 3600s, 120s);
    cpu += process_cpu_seconds() - cpu_before;
    state.PauseTiming();
    if (!counts || counts->first != static_cast<std::uint64_t>(kTreeFiles)) {
      state.SkipWithError("drain did not process every file");
    }
    std::filesystem::remove_all(root);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kTreeFiles);
  state.SetBytesProcessed(state.iterations() * kTreeFiles * static_cast<std::int64_t>(kFileBytes));
  // Every thread's CPU beside the wall time: steadier than wall time on a shared machine.
  state.counters["cpu_us_per_item"] = cpu * 1e6 / static_cast<double>(state.iterations() * kTreeFiles);
}
BENCHMARK(drain_content_hash_tree)->Arg(4)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// b3sum-style: read and digest every file of the tree in one thread.
void read_and_blake3_tree(benchmark::State& state) {
  (void)tree();
  std::vector<std::uint8_t> buffer(1 << 16);
  for (auto _ : state) {
    for (const auto& path : tree().files) {
      blake3::Hasher hasher;
      const int fd = ::open(path.c_str(), O_RDONLY);
      ssize_t got = 0;
      while ((got = ::read(fd, buffer.data(), buffer.size())) > 0) {
        hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
      }
      ::close(fd);
      benchmark::DoNotOptimize(hasher.finalize());
    }
  }
  state.SetItemsProcessed(state.iterations() * kTreeFiles);
  state.SetBytesProcessed(state.iterations() * kTreeFiles * static_cast<std::int64_t>(kFileBytes));
}
BENCHMARK(read_and_blake3_tree)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reading alone: the floor under any digest.
void read_only_tree(benchmark::State& state) {
  (void)tree();
  std::vector<std::uint8_t> buffer(1 << 16);
  for (auto _ : state) {
    std::size_t total = 0;
    for (const auto& path : tree().files) {
      const int fd = ::open(path.c_str(), O_RDONLY);
      ssize_t got = 0;
      while ((got = ::read(fd, buffer.data(), buffer.size())) > 0) total += static_cast<std::size_t>(got);
      ::close(fd);
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kTreeFiles);
  state.SetBytesProcessed(state.iterations() * kTreeFiles * static_cast<std::int64_t>(kFileBytes));
}
BENCHMARK(read_only_tree)->Unit(benchmark::kMillisecond)->UseRealTime();

// What running an operation under a time limit costs beside running it inline.
void bounded_call_overhead(benchmark::State& state) {
  for (auto _ : state) {
    auto value = io::run_with_timeout<int>(60s, []() -> Result<int> { return 1; });
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(bounded_call_overhead)->UseRealTime();

}  // namespace
