// The quiet-open digest check: unchanged sources are stamped, the first changed one is the
// only one walked, and a reset or a running scan stops the check.

#include <map>

#include <gtest/gtest.h>

#include "corvane-local/io.hpp"
#include "service_quiet_open.hpp"

namespace corvane::service_quiet_open {
namespace {

namespace freshness = local::scanner::freshness;

struct Recorded {
  std::vector<std::string> evaluated;
  std::vector<std::string> touched;
};

QuietOpenNeighbours neighbours(std::vector<scan_orchestration::ScanSource> covered,
                               std::map<std::string, Result<FreshnessDecision>> verdicts, Recorded& seen,
                               bool touch_fails = false) {
  QuietOpenNeighbours n;
  n.collect_covered_sources_for_freshness = [covered] {
    return Result<std::vector<scan_orchestration::ScanSource>>(covered);
  };
  n.evaluate_source_freshness = [verdicts, &seen](const std::string& path) {
    seen.evaluated.push_back(path);
    return verdicts.at(path);
  };
  n.touch_source_last_verified = [&seen, touch_fails](const std::string& path) -> Status {
    seen.touched.push_back(path);
    if (touch_fails) return Error("disk full");
    return {};
  };
  n.source_backoff_active = [](const std::string&) { return false; };
  n.scan_session_active = [] { return false; };
  n.reset_latched = [] { return false; };
  return n;
}

scan_orchestration::ScanSource src(const std::string& id) { return {id, "/m/" + id, std::nullopt}; }

TEST(ServiceDigestCheck, the_first_changed_source_is_walked_alone_and_later_ones_wait) {
  struct Case {
    const char* name;
    std::map<std::string, Result<FreshnessDecision>> verdicts;
    std::optional<std::string> walked;
    std::vector<std::string> evaluated;
    std::vector<std::string> touched;
  };
  const Case cases[] = {
      {"second changed",
       {{"/m/a", FreshnessDecision(freshness::Unchanged{})},
        {"/m/b", FreshnessDecision(freshness::FullWalk{})},
        {"/m/c", FreshnessDecision(freshness::Unchanged{})}},
       "b",
       {"/m/a", "/m/b"},
       {"/m/a"}},
      {"incremental counts as changed",
       {{"/m/a", FreshnessDecision(freshness::IncrementalWalk{{"/m/a/x"}})},
        {"/m/b", FreshnessDecision(freshness::Unchanged{})},
        {"/m/c", FreshnessDecision(freshness::Unchanged{})}},
       "a",
       {"/m/a"},
       {}},
      {"all unchanged",
       {{"/m/a", FreshnessDecision(freshness::Unchanged{})},
        {"/m/b", FreshnessDecision(freshness::Unchanged{})},
        {"/m/c", FreshnessDecision(freshness::Unchanged{})}},
       std::nullopt,
       {"/m/a", "/m/b", "/m/c"},
       {"/m/a", "/m/b", "/m/c"}},
  };
  for (const Case& c : cases) {
    Recorded seen;
    auto result = digest_check(neighbours({src("a"), src("b"), src("c")}, c.verdicts, seen));
    ASSERT_TRUE(result.ok()) << c.name;
    EXPECT_EQ(result->has_value() ? std::optional<std::string>((*result)->id) : std::nullopt, c.walked) << c.name;
    EXPECT_EQ(seen.evaluated, c.evaluated) << c.name;
    EXPECT_EQ(seen.touched, c.touched) << c.name;
  }
}

TEST(ServiceDigestCheck, a_failed_stamp_goes_on_a_failed_evaluation_ends_the_check) {
  Recorded seen;
  auto stamped = digest_check(neighbours({src("a"), src("b")},
                                         {{"/m/a", FreshnessDecision(freshness::Unchanged{})},
                                          {"/m/b", FreshnessDecision(freshness::Unchanged{})}},
                                         seen, true));
  ASSERT_TRUE(stamped.ok());
  EXPECT_EQ(seen.touched.size(), 2u);

  Recorded failing;
  auto failed = digest_check(neighbours(
      {src("a"), src("b")},
      {{"/m/a", Result<FreshnessDecision>(Error("parked for catalog reset"))},
       {"/m/b", FreshnessDecision(freshness::FullWalk{})}},
      failing));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "parked for catalog reset");
  EXPECT_EQ(failing.evaluated.size(), 1u);
}

TEST(ServiceDigestCheck, a_latched_reset_or_a_running_scan_stops_before_any_source) {
  for (const bool reset : {true, false}) {
    Recorded seen;
    QuietOpenNeighbours n = neighbours({src("a")}, {{"/m/a", FreshnessDecision(freshness::FullWalk{})}}, seen);
    n.reset_latched = [reset] { return reset; };
    n.scan_session_active = [reset] { return !reset; };
    auto result = digest_check(n);
    ASSERT_TRUE(result.ok());
    EXPECT_FALSE(result->has_value()) << (reset ? "reset" : "scan");
    EXPECT_TRUE(seen.evaluated.empty()) << (reset ? "reset" : "scan");
  }
}

}  // namespace
}  // namespace corvane::service_quiet_open
