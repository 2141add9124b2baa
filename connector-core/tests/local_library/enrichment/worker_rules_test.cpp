#include <unistd.h>

#include <future>
#include <list>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "auth/auth_process_state.hpp"
#include "auth/refresh_ownership.hpp"
#include "auth/session_dead.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/music_tree_test_support.hpp"
#include "service_control/service_handoff_scope.hpp"
#include "support/discovery_log_capture.hpp"
#include "support/refusing_port.hpp"
#include "local_library/enrichment/pacing.hpp"
#include "local_library/enrichment/progress.hpp"
#include "local_library/enrichment/sources_http.hpp"
#include "local_library/enrichment/worker.hpp"
#include "local_library/upkeep/quiet_open.hpp"

namespace corvane::local_library::enrichment {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(EnrichmentPacing, BackOffsDoubleUpToTheirCeiling) {
  const std::pair<std::uint32_t, std::int64_t> mirror[] = {{0, 0},       {1, 2000},   {2, 4000},     {3, 8000},
                                                           {6, 64000},   {7, 120000}, {40, 120000}};
  for (const auto& [n, ms] : mirror) EXPECT_EQ(mirror_backoff(n).count(), ms) << n;
  const std::pair<std::uint32_t, std::int64_t> claim[] = {{1, 4000}, {2, 8000}, {3, 16000}, {5, 64000}, {6, 120000}, {9, 120000}};
  for (const auto& [n, ms] : claim) EXPECT_EQ(claim_backoff(n).count(), ms) << n;
}

TEST(EnrichmentPacing, TheGapFollowsUserActivityMirrorFailuresAndRateLimits) {
  EXPECT_EQ(request_gap({}), milliseconds(1000));
  EXPECT_EQ(request_gap({false, 3, milliseconds(0)}), milliseconds(8000));
  EXPECT_EQ(request_gap({true, 3, milliseconds(0)}), milliseconds(2500));
  EXPECT_EQ(request_gap({false, 0, milliseconds(4000)}), milliseconds(4000));

  // A limit doubles the learned gap (at least 2 s, at least what the source asked for).
  EXPECT_EQ(rate_limit_gap_after_limit(milliseconds(0), std::nullopt), milliseconds(2000));
  EXPECT_EQ(rate_limit_gap_after_limit(milliseconds(3000), std::nullopt), milliseconds(6000));
  EXPECT_EQ(rate_limit_gap_after_limit(milliseconds(0), seconds(5)), milliseconds(5000));
  EXPECT_EQ(rate_limit_gap_after_limit(milliseconds(100000), std::nullopt), milliseconds(120000));
  // Each quiet minute takes a quarter off; under a second it is gone.
  EXPECT_EQ(rate_limit_gap_after_quiet(milliseconds(2000), seconds(59)), milliseconds(2000));
  EXPECT_EQ(rate_limit_gap_after_quiet(milliseconds(2000), seconds(60)), milliseconds(1500));
  EXPECT_EQ(rate_limit_gap_after_quiet(milliseconds(2000), seconds(120)), milliseconds(1125));
  EXPECT_EQ(rate_limit_gap_after_quiet(milliseconds(2000), seconds(180)), milliseconds(0));
}

TEST(EnrichmentPacing, MirrorFailuresCountEachButWarnOnceAWindow) {
  reset_pacing_for_tests();
  const MirrorFailureNote first = note_mirror_failure();
  const MirrorFailureNote second = note_mirror_failure();
  EXPECT_EQ(first.streak, 1u);
  EXPECT_TRUE(first.log_due);
  EXPECT_EQ(second.streak, 2u);
  EXPECT_FALSE(second.log_due);
  // A reset starts a fresh window, so the next failure warns again.
  reset_pacing_for_tests();
  EXPECT_TRUE(note_mirror_failure().log_due);
  reset_pacing_for_tests();
}

TEST(EnrichmentWorker, OnlyTheProcessThatOwnsRefreshRuns) {
  struct Case {
    bool dead;
    bool owner_active;
    std::optional<std::uint32_t> lock_pid;
    bool runs;
  };
  const std::uint32_t self = 100;
  const Case cases[] = {{true, false, std::nullopt, false}, {true, true, self, false},   {false, true, self, true},
                        {false, true, std::nullopt, false}, {false, true, 7, false},      {false, false, self, false},
                        {false, false, std::nullopt, true}, {false, false, 7, true}};
  for (const auto& c : cases) {
    OwnershipFacts facts;
    facts.session_dead = c.dead;
    facts.refresh_owner_active = c.owner_active;
    facts.lock_pid = c.lock_pid;
    facts.self_pid = self;
    EXPECT_EQ(ownership_says_run(facts), c.runs) << c.dead << c.owner_active << c.lock_pid.value_or(0);
  }
  OwnershipFacts handing_off;
  handing_off.handoff_in_progress = true;
  EXPECT_EQ(owner_name(handing_off), "service");
  OwnershipFacts live_service;
  live_service.lock_pid = 7;
  live_service.lock_pid_is_live_service = true;
  EXPECT_EQ(owner_name(live_service), "service");
  EXPECT_EQ(owner_name(OwnershipFacts{}), "gui");
}

// A program whose sign-in the library asks as the programs build it: a completed scan starts no
// worker where another process owns refresh or the session is dead, and says whose it is.
class EnrichmentOwnershipTest : public local_core_test::MusicTreeTest {
 protected:
  void SetUp() override {
    // A worker started by mistake asks a loopback port that refuses, nothing outside.
    const std::string nowhere = "https://127.0.0.1:" + std::to_string(refusing_.port());
    for (const char* origin : {"CORVANE_API_ORIGIN", "CORVANE_COVER_ART_ORIGIN", "CORVANE_CATALOG_SEARCH_ORIGIN",
                               "CORVANE_WIKI_ORIGIN"}) {
      origins_.emplace_back(origin, nowhere);
    }
    MusicTreeTest::SetUp();
  }
  void TearDown() override {
    stop_enrichment_worker_for_tests(core());
    MusicTreeTest::TearDown();
  }
  std::shared_ptr<RefreshOwnership> refresh_ownership() override {
    return std::make_shared<auth::SignInRefreshOwnership>(sign_in_);
  }
  testing::RefusingPort refusing_;
  std::list<log_test::ScopedEnv> origins_;
  std::shared_ptr<auth::AuthProcessState> sign_in_ =
      std::make_shared<auth::AuthProcessState>(auth::no_auth_health_listener());
};

TEST_F(EnrichmentOwnershipTest, a_scan_starts_no_worker_where_the_sign_in_says_another_process_runs_it) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<daemon::ServiceHandoffScope>(auth::AuthProcessState&)> arrange;
    const char* owner;
  };
  const Case cases[] = {
      {"refresh handed to the service",
       [](auth::AuthProcessState& sign_in) { return std::make_unique<daemon::ServiceHandoffScope>(sign_in.service_handoff); },
       "service"},
      {"dead session, no service",
       [](auth::AuthProcessState& sign_in) {
         auth::mark_session_expired(sign_in.session_dead, sign_in.health, "test");
         return nullptr;
       },
       "gui"},
  };
  make_sources({"a"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto held = c.arrange(*sign_in_);
    const auto watch = discovery_test::watch_diagnostic_log();
    scan({"a"});
    EXPECT_FALSE(enrichment_worker_running(core()));
    std::vector<nlohmann::json> skipped;
    for (const std::string& line : watch.lines_with("enrichment_worker_skipped")) {
      skipped.push_back(nlohmann::json::parse(line)["data"]);
    }
    EXPECT_EQ(skipped, (std::vector<nlohmann::json>{{{"owner", c.owner}, {"pid", ::getpid()}}}));
  }
}

TEST(EnrichmentWorker, WritePressureYieldsFortyTimesThenResumes) {
  std::atomic<std::uint32_t> yields{0};
  YieldFacts pressure;
  pressure.write_pressure = true;
  for (int i = 1; i <= 40; ++i) EXPECT_TRUE(should_yield_enrichment(pressure, yields)) << i;
  EXPECT_FALSE(should_yield_enrichment(pressure, yields));
  EXPECT_FALSE(should_yield_enrichment(pressure, yields));
  // Read saturation yields without touching the count; a scan resets it.
  YieldFacts reads;
  reads.reads_saturated = true;
  EXPECT_TRUE(should_yield_enrichment(reads, yields));
  EXPECT_EQ(yields.load(), 42u);
  YieldFacts scan;
  scan.scan_session_active = true;
  EXPECT_TRUE(should_yield_enrichment(scan, yields));
  EXPECT_EQ(yields.load(), 0u);
  EXPECT_FALSE(should_yield_enrichment(YieldFacts{}, yields));
}

// A worker on a handle of its own whose catalogue refuses writes (a rebuild runs): each claim
// fails, and after ten failures the back-off is two minutes. Either stop ends that wait at once.
TEST(EnrichmentWorker, EitherStopEndsAWorkerWaitingInItsClaimBackOff) {
  struct Case {
    const char* stop;
    std::function<bool(local_core_adapter::LocalCoreHandle&)> ask;  // true once no worker runs
  };
  const Case cases[] = {
      {"the handle's task set", [](local_core_adapter::LocalCoreHandle& core) {
         core.tasks.stop();
         return !enrichment_worker_running(core) && core.tasks.unjoined_count() == 0;
       }},
      {"stop_enrichment_worker", [](local_core_adapter::LocalCoreHandle& core) {
         return stop_enrichment_worker(core, seconds(10));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stop);
    auto core = std::make_shared<local_core_adapter::LocalCoreHandle>();
    quiet_open::finish_quiet_open_after_work(*core);
    core->wipe_rebuild_active.store(true);
    core->enrichment_worker.claim_failures.store(10);
    spawn_enrichment_worker_if_owner(*core);
    ASSERT_TRUE(enrichment_worker_running(*core));
    for (int i = 0; i < 200 && core->enrichment_worker.claim_failures.load() == 10; ++i) std::this_thread::sleep_for(milliseconds(50));
    ASSERT_EQ(core->enrichment_worker.claim_failures.load(), 11u) << "the claim did not fail into its back-off";
    auto stopped = std::async(std::launch::async, [&] { return c.ask(*core); });
    ASSERT_EQ(stopped.wait_for(seconds(10)), std::future_status::ready) << "the stop did not end the back-off";
    EXPECT_TRUE(stopped.get());
  }
}

TEST(EnrichmentProgress, TheProgressRecordReadsTheQueueAndThePressure) {
  ProgressInputs only_running;
  only_running.running = 2;
  only_running.mirror_streak = 3;
  only_running.write_mutex_held = seconds(2);
  const auto record = progress_object(only_running, "job_complete");
  EXPECT_TRUE(record["banner_active"]);
  EXPECT_EQ(record["pending_jobs"], 0);
  EXPECT_EQ(record["mirror_backoff_ms"], 8000);
  EXPECT_TRUE(record["mirror_backoff_active"]);
  EXPECT_FALSE(record["write_pressure"]);  // exactly 2 s is not pressure
  only_running.write_mutex_held = milliseconds(2500);
  EXPECT_TRUE(progress_object(only_running, "x")["write_pressure"]);
  EXPECT_EQ(progress_object(ProgressInputs{}, "x")["mirror_backoff_ms"], 0);
}

TEST(EnrichmentSources, OnlyHttpsIsFetchedUnlessTheAccessLetsLoopbackThrough) {
  const SourceAccess program;
  SourceAccess test;
  test.loopback_http = true;
  EXPECT_TRUE(check_source_url("https://musicbrainz.example/api", program));
  EXPECT_FALSE(check_source_url("http://127.0.0.1:8080/x", program));
  EXPECT_TRUE(check_source_url("http://127.0.0.1:8080/x", test));
  EXPECT_FALSE(check_source_url("http://10.0.0.1/x", test));
  EXPECT_FALSE(check_source_url("http://example.org/x", test));
  EXPECT_FALSE(check_source_url("ftp://127.0.0.1/x", test));
}

}  // namespace
}  // namespace corvane::local_library::enrichment
