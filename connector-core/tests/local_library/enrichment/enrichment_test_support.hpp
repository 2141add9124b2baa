#pragma once
// A live catalogue beside the fake outside metadata sources (one child process serving the
// mirror, cover art, catalogue search and wiki summary), with the settings pointing at it.

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../covers/cover_test_support.hpp"
#include "common/http_client.hpp"
#include "covers/cover_download.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/enrichment/enrichment.hpp"
#include "local_library/enrichment/pacing.hpp"
#include "local_library/enrichment/sources_http.hpp"
#include "peers/peer_process.hpp"

namespace corvane::enrichment_test {

namespace enrichment = local_library::enrichment;

class FakeSources : public PeerProcess {
 public:
  FakeSources(const nlohmann::json& data, std::vector<std::string> extra = {}) : PeerProcess("fake-enrichment") {
    std::ofstream(directory() / "data.json") << data.dump();
    std::vector<std::string> argv = {FAKE_ENRICHMENT_BINARY, "--bind",     "127.0.0.1",
                                     "--data",               (directory() / "data.json").string(),
                                     "--log",                (directory() / "requests.jsonl").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    start(std::move(argv));
  }
  std::string origin() const { return "http://127.0.0.1:" + ready_field("port"); }
  std::vector<nlohmann::json> requests(std::string_view service) const {
    std::vector<nlohmann::json> found;
    for (auto& event : read_events("requests.jsonl", "request")) {
      if (event.value("service", "") == service) found.push_back(std::move(event));
    }
    return found;
  }
};

inline constexpr const char* kRelease = "b10bbbfc-cf9e-42e0-be17-e2c3e1d2600d";
inline constexpr const char* kArtist = "056e4f3e-d505-4dad-8ec1-d04f521cbb56";
inline constexpr const char* kAppId = "123456789";

class EnrichmentCatalogueTest : public cover_test::CatalogueTest {
 protected:
  void SetUp() override {
    cover_test::CatalogueTest::SetUp();
    enrichment::reset_pacing_for_tests();
    change_access([](enrichment::SourceAccess& access) { access.loopback_http = true; });
  }
  void TearDown() override {
    env_.clear();
    sources_.reset();
    cover_test::CatalogueTest::TearDown();
  }

  void start_sources(const nlohmann::json& data, std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"--app-id", kAppId});
    sources_.emplace(data, std::move(extra));
    const std::string origin = sources_->origin();
    for (const char* name : {"CORVANE_API_ORIGIN", "CORVANE_COVER_ART_ORIGIN", "CORVANE_CATALOG_SEARCH_ORIGIN",
                             "CORVANE_WIKI_ORIGIN"}) {
      env_.emplace_back(std::make_unique<log_test::ScopedEnv>(name, origin));
    }
    env_.emplace_back(std::make_unique<log_test::ScopedEnv>("CORVANE_CATALOG_APP_ID", std::string(kAppId)));
    change_access([&](enrichment::SourceAccess& access) { access.cover_test_origin = origin; });
  }
  // Shorter request timings for one test: a time-out after 2 s, resends after 100 and 200 ms.
  void shorten_request_timings() {
    change_access([](enrichment::SourceAccess& access) {
      access.timings = {std::chrono::seconds(2), std::chrono::milliseconds(100)};
    });
  }
  template <typename Change>
  void change_access(const Change& change) {
    enrichment::SourceAccess access = core().enrichment_sources.get();
    change(access);
    core().enrichment_sources.set(std::move(access));
  }

  void add_job(std::string_view type, const std::string& key) {
    exec("INSERT INTO scan_jobs(file_path, job_type, status, created_at, updated_at) VALUES ('" + key + "', '" +
         std::string(type) + "', 'pending', 'x', 'x')");
  }
  // Claims and runs jobs until none is pending; the number run.
  int drain_jobs() {
    int ran = 0;
    for (; ran < 20; ++ran) {
      auto job = enrichment::claim_next_enrichment_job(core());
      EXPECT_TRUE(job.ok()) << job.error().message;
      if (!job || !*job) break;
      auto processed = enrichment::process_enrichment_job(core(), **job, {});
      EXPECT_TRUE(processed.ok()) << processed.error().message;
    }
    return ran;
  }
  static bool http_get(const std::string& url) {
    auto answer = HttpClient().get(url);
    return answer.ok() && answer->is_success();
  }
  template <typename T>
  std::optional<T> column(const std::string& sql) {
    return query<std::optional<T>>(sql);
  }

  std::optional<FakeSources> sources_;
  std::vector<std::unique_ptr<log_test::ScopedEnv>> env_;
};

}  // namespace corvane::enrichment_test
