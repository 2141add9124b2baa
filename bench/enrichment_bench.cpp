// Enrichment throughput against the fake outside sources, with the sources' rate limit above
// the enrichment throttle (10 requests a second) and below it (one request every 2 s), in one
// run: jobs and requests per second, rate-limited answers, and rate-limited answers per minute
// after the first one (the back-off has then learned the limit). Each run drains album jobs
// for a fixed 90 seconds on a catalogue of its own, with an engine handle of its own.

#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/enrichment/enrichment.hpp"
#include "local_library/enrichment/pacing.hpp"
#include "local_library/enrichment/sources_http.hpp"
#include "peers/peer_process.hpp"

namespace {

using namespace corvane;
namespace enrichment = local_library::enrichment;
using Clock = std::chrono::steady_clock;

constexpr int kAlbums = 400;
constexpr auto kRunFor = std::chrono::seconds(90);

class Sources : public PeerProcess {
 public:
  Sources(const std::filesystem::path& data, const std::string& limit) : PeerProcess("enrichment-bench") {
    start({FAKE_ENRICHMENT_BINARY, "--bind", "127.0.0.1", "--data", data.string(), "--log",
           (directory() / "requests.jsonl").string(), "--rate-limit", limit, "--app-id", "123456789"});
  }
  std::string origin() const { return "http://127.0.0.1:" + ready_field("port"); }
  std::vector<nlohmann::json> requests() const { return read_events("requests.jsonl", "request"); }
};

std::string uuid_for(int i) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", i);
  return text;
}

void run(benchmark::State& state, const std::string& limit) {
  char pattern[] = "/tmp/corvane-enrichment-bench-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(pattern);
  ::setenv("CORVANE_SUPPORT_DIR", (root / "data").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "xdg").c_str(), 1);
  local_core_adapter::LocalCoreHandle core;
  auto engine = local_core_adapter::local_core(core);
  if (!engine) {
    state.SkipWithError(engine.error().message.c_str());
    return;
  }
  nlohmann::json releases = nlohmann::json::array();
  std::string sql = "BEGIN;";
  for (int i = 1; i <= kAlbums; ++i) {
    const std::string n = std::to_string(i);
    releases.push_back({{"id", uuid_for(i)},
                        {"title", "Album " + n},
                        {"artist-credit", nlohmann::json::array({{{"name", "Artist " + n}}})}});
    sql += "INSERT INTO artists(id, name, sort_name) VALUES (" + n + ", 'Artist " + n + "', 'a');"
           "INSERT INTO albums(id, title, sort_title, identity_key, album_artist_id, created_at, updated_at) VALUES (" +
           n + ", 'Album " + n + "', 'a', 'k" + n + "', " + n + ", 'x', 'x');"
           "INSERT INTO scan_jobs(file_path, job_type, status, created_at, updated_at) VALUES ('enrich:album:" + n +
           "', 'enrich_album', 'pending', 'x', 'x');";
  }
  sql += "COMMIT;";
  if (auto seeded = (*engine)->with_write_connection([&](sqlite::Database& db) { return db.exec(sql); }); !seeded) {
    state.SkipWithError(seeded.error().message.c_str());
    return;
  }
  std::ofstream(root / "data.json") << nlohmann::json{{"releases", releases}}.dump();
  Sources sources(root / "data.json", limit);
  for (const char* name : {"CORVANE_API_ORIGIN", "CORVANE_COVER_ART_ORIGIN", "CORVANE_CATALOG_SEARCH_ORIGIN", "CORVANE_WIKI_ORIGIN"}) {
    ::setenv(name, sources.origin().c_str(), 1);
  }
  ::setenv("CORVANE_CATALOG_APP_ID", "123456789", 1);
  enrichment::SourceAccess access;
  access.loopback_http = true;
  core.enrichment_sources.set(access);
  enrichment::reset_pacing_for_tests();

  int jobs = 0;
  const auto started = Clock::now();
  for (auto _ : state) {
    while (Clock::now() - started < kRunFor) {
      // The worker's pause before a claim while the mirror fails.
      if (const auto streak = enrichment::mirror_failure_streak(); streak != 0) {
        enrichment::park_aware_sleep(core, enrichment::mirror_backoff(streak), {});
      }
      auto job = enrichment::claim_next_enrichment_job(core);
      if (!job || !*job) break;
      (void)enrichment::process_enrichment_job(core, **job, {});
      ++jobs;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const auto requests = sources.requests();
  double first_limited_ms = -1;
  int limited = 0;
  for (const auto& request : requests) {
    if (request.value("status", 0) != 429) continue;
    ++limited;
    if (first_limited_ms < 0) first_limited_ms = request.value("mono_ms", 0.0);
  }
  const double last_ms = requests.empty() ? 0 : requests.back().value("mono_ms", 0.0);
  const double minutes_after_first = first_limited_ms < 0 ? 0 : (last_ms - first_limited_ms) / 60000.0;
  state.counters["jobs_per_s"] = jobs / seconds;
  state.counters["requests_per_s"] = static_cast<double>(requests.size()) / seconds;
  state.counters["rate_limited"] = limited;
  state.counters["limited_per_min_after_first"] = minutes_after_first > 0 ? (limited - 1) / minutes_after_first : 0;
  engine->reset();
  local_core_adapter::reset_for_tests(core);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

void BM_EnrichmentLimitAboveThrottle(benchmark::State& state) { run(state, "10/1000"); }
void BM_EnrichmentLimitBelowThrottle(benchmark::State& state) { run(state, "1/2000"); }

BENCHMARK(BM_EnrichmentLimitAboveThrottle)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_EnrichmentLimitBelowThrottle)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
