// The library reads on a large catalogue: a generator writes 100,000 tracks on 8,000 albums by
// 2,000 artists (with stable ids, artwork rows and the engine's search index, filled by its own
// triggers) through the engine's schema; then the album-wall page of 50 albums on the governed,
// coalesced read path, one album's detail by stable id, and a search, each timed call by call
// and reported as median and 99th percentile.
//
// CORVANE_BENCH_CATALOGUE=DIR keeps the generated catalogue in DIR and reads it from there on
// the next run (with the same CORVANE_BENCH_TRACKS), so that a profile of the reads sees no
// generator.

#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/runtime.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "local_library/commands/album_wall.hpp"
#include "local_library/commands/catalog_reads.hpp"
#include "local_library/commands/contracts.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/library_runtime.hpp"
#include "local_library/writes/catalog_mutation_writer.hpp"

namespace {

using namespace corvane;
namespace commands = local_library::commands;

constexpr int kSamples = 400;

// CORVANE_BENCH_TRACKS picks a smaller catalogue for a quick run; albums and artists keep
// their proportions (12.5 tracks an album, four albums an artist).
int bench_tracks() {
  const char* text = std::getenv("CORVANE_BENCH_TRACKS");
  const int wanted = text != nullptr ? std::atoi(text) : 0;
  return wanted >= 1'000 ? wanted : 100'000;
}
const int kTracks = bench_tracks();
const int kAlbums = kTracks * 2 / 25;
const int kArtists = kAlbums / 4;

std::string hex16(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
  return out;
}

void check(const Status& status, const char* what) {
  if (!status) throw std::runtime_error(std::string(what) + ": " + status.error().message);
}

template <typename T>
T check(Result<T> result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().message);
  return std::move(*result);
}

void generate(sqlite::Database& db) {
  check(db.exec("BEGIN"), "begin");
  check(db.exec("INSERT INTO folders(id, path, label) VALUES (1, '/bench/Music', 'Music')"), "folder");
  auto artist = check(db.prepare("INSERT INTO artists(id, name, sort_name) VALUES (?1, ?2, ?2)"), "artists");
  auto artwork = check(db.prepare("INSERT INTO artwork(id, source, mime_type, width, height, file_path, hash) "
                                  "VALUES (?1, 'folder', 'image/jpeg', 600, 600, ?2, ?3)"),
                       "artwork");
  auto album = check(db.prepare("INSERT INTO albums(id, title, sort_title, album_artist_id, year, track_count, "
                                "artwork_id, identity_key, cover_art_thumb_hash, created_at, updated_at) VALUES (?1, ?2, ?2, "
                                "?3, ?4, ?5, ?1, ?6, ?7, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')"),
                     "albums");
  auto link = check(db.prepare("INSERT INTO album_artists(album_id, artist_id) VALUES (?1, ?2)"), "album_artists");
  auto file = check(db.prepare("INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, "
                               "size_bytes, modified_at, path_key) VALUES (?1, 1, ?2, ?3, ?4, 'flac', 30000000, "
                               "'2024-01-01T00:00:00Z', ?2)"),
                    "files");
  auto track = check(db.prepare("INSERT INTO tracks(id, file_id, title, sort_title, album_id, track_number, "
                                "disc_number, duration_ms, sample_rate, bit_depth, codec, container, created_at, updated_at) "
                                "VALUES (?1, ?1, ?2, ?2, ?3, ?4, 1, 240000, 44100, 16, 'flac', 'flac', "
                                "'2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')"),
                     "tracks");
  auto performer = check(db.prepare("INSERT INTO track_artists(track_id, artist_id) VALUES (?1, ?2)"), "track_artists");
  auto stable = check(db.prepare("INSERT INTO stable_ids(stable_id, entity_type, row_id, fingerprint, created_at) "
                                 "VALUES (?1, ?2, ?3, ?4, 0)"),
                      "stable_ids");
  auto add_stable = [&](const char* entity, std::int64_t row, std::uint64_t seed) {
    const std::string fingerprint = hex16(seed * 0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(row));
    check(stable.bind_all(std::string("local:") + entity + ":" + fingerprint, entity, row, fingerprint), "bind");
    check(stable.run(), "stable id");
    check(stable.reset(), "reset");
  };
  for (int a = 1; a <= kArtists; ++a) {
    check(artist.bind_all(a, "Artist " + std::to_string(a)), "bind");
    check(artist.run(), "artist");
    check(artist.reset(), "reset");
    add_stable("artist", a, 1);
  }
  const int per_album = kTracks / kAlbums;
  for (int al = 1; al <= kAlbums; ++al) {
    const std::string hash = hex16(static_cast<std::uint64_t>(al)) + hex16(7) + hex16(11) + hex16(13);
    check(artwork.bind_all(al, "/bench/artwork/" + hash + ".jpg", hash), "bind");
    check(artwork.run(), "artwork");
    check(artwork.reset(), "reset");
    const int artist_id = (al % kArtists) + 1;
    check(album.bind_all(al, "Album " + std::to_string(al), artist_id, 1960 + al % 60, per_album,
                         "key-" + std::to_string(al), hex16(static_cast<std::uint64_t>(al))),
          "bind");
    check(album.run(), "album");
    check(album.reset(), "reset");
    check(link.bind_all(al, artist_id), "bind");
    check(link.run(), "album artist");
    check(link.reset(), "reset");
    add_stable("album", al, 2);
  }
  // Album by album, as a folder walk writes them: an album's tracks and files are neighbours.
  int row = 0;
  for (int album_id = 1; album_id <= kAlbums; ++album_id) {
    for (int number = 1, song = album_id; song <= kTracks; ++number, song += kAlbums) {
      ++row;
      const std::string name = std::to_string(number) + " Song " + std::to_string(song) + ".flac";
      const std::string relative = "Album " + std::to_string(album_id) + "/" + name;
      check(file.bind_all(row, "/bench/Music/" + relative, relative, name), "bind");
      check(file.run(), "file");
      check(file.reset(), "reset");
      check(track.bind_all(row, "Song " + std::to_string(song), album_id, number), "bind");
      check(track.run(), "track");
      check(track.reset(), "reset");
      check(performer.bind_all(row, (album_id % kArtists) + 1), "bind");
      check(performer.run(), "performer");
      check(performer.reset(), "reset");
      add_stable("track", row, 3);
    }
  }
  check(db.exec("COMMIT"), "commit");
  check(db.exec("ANALYZE"), "analyze");
}

struct Catalogue {
  std::filesystem::path root;
  bool kept = false;
  std::unique_ptr<runtime::Runtime> runtime;
  std::shared_ptr<local_library::LibraryRuntime> library =
      std::make_shared<local_library::LibraryRuntime>(std::make_shared<local_core_adapter::LocalCoreHandle>());
  std::vector<std::string> album_ids;

  Catalogue() {
    if (const char* dir = std::getenv("CORVANE_BENCH_CATALOGUE"); dir != nullptr && *dir != '\0') {
      root = dir;
      kept = true;
      std::filesystem::create_directories(root);
    } else {
      std::string pattern = (std::filesystem::temp_directory_path() / "corvane-library-bench-XXXXXX").string();
      root = ::mkdtemp(pattern.data());
    }
    const bool generated = kept && std::filesystem::exists(root / "generated");
    ::setenv("CORVANE_SUPPORT_DIR", (root / "data").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "xdg").c_str(), 1);
    check(commands::ensure_library_read_initialized(*library->core), "read gate");
    auto db = check(commands::open_db(*library->core), "open");
    if (!generated) {
      generate(db);
      if (kept) std::ofstream(root / "generated") << kTracks << "\n";
    }
    auto ids = check(db.prepare("SELECT stable_id FROM stable_ids WHERE entity_type = 'album' ORDER BY row_id"), "ids");
    while (check(ids.step(), "step")) album_ids.push_back(ids.get_text(0));
    runtime = std::make_unique<runtime::Runtime>(runtime::Options{.worker_threads = 2, .blocking_threads = 4});
  }
  ~Catalogue() {
    runtime->shutdown();
    if (kept) return;
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

Catalogue& catalogue() {
  static Catalogue instance;
  return instance;
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

// Times `call` kSamples times (after a few warm-up calls) and reports the median and p99.
template <typename Call>
void timed(benchmark::State& state, Call call) {
  for (int i = 0; i < 5; ++i) call(i);
  std::vector<double> samples;
  int n = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    call(n++);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    samples.push_back(took.count() * 1000.0);
  }
  state.counters["p50_ms"] = percentile(samples, 0.5);
  state.counters["p99_ms"] = percentile(samples, 0.99);
}

void BM_AlbumWallPage(benchmark::State& state) {
  Catalogue& c = catalogue();
  std::mt19937 pick(42);
  timed(state, [&](int) {
    local_library::contracts::LocalLibraryListParams params;
    params.limit = 50;
    params.offset = static_cast<std::uint32_t>(pick() % (kAlbums - 50));
    std::promise<Result<nlohmann::json>> done;
    auto future = done.get_future();
    commands::local_library_get_albums(c.library, *c.runtime, params,
                                       [&done](Result<nlohmann::json> page) { done.set_value(std::move(page)); });
    auto page = future.get();
    if (!page || (*page)["albums"].size() != 50) state.SkipWithError("album wall page failed");
  });
}
BENCHMARK(BM_AlbumWallPage)->UseManualTime()->Iterations(kSamples)->Unit(benchmark::kMillisecond);

void BM_AlbumDetail(benchmark::State& state) {
  Catalogue& c = catalogue();
  timed(state, [&](int i) {
    auto album = commands::local_library_get_album(*c.library->core,
                                                   c.album_ids[static_cast<std::size_t>(i * 7919) % c.album_ids.size()]);
    if (!album || (*album)["tracks"].empty()) state.SkipWithError("album detail failed");
  });
}
BENCHMARK(BM_AlbumDetail)->UseManualTime()->Iterations(kSamples)->Unit(benchmark::kMillisecond);

void BM_Search(benchmark::State& state) {
  Catalogue& held = catalogue();
  const std::vector<std::string> queries = {"Song 4711", "Album 77", "Artist 12", "song", "1999"};
  timed(state, [&](int i) {
    local_library::contracts::LocalLibrarySearchParams params;
    params.query = queries[static_cast<std::size_t>(i) % queries.size()];
    if (!commands::local_library_search(*held.library->core, params)) state.SkipWithError("search failed");
  });
}
BENCHMARK(BM_Search)->UseManualTime()->Iterations(kSamples)->Unit(benchmark::kMillisecond);

}  // namespace
