#include "local_library/scan_orchestration/scan_orchestrator.hpp"

#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane-local/db/scan_lock.hpp"
#include "local_library/local_core_test_support.hpp"
#include "local_library/scan_orchestration/scan_cleanup_passes.hpp"
#include "local_library/scan_orchestration/scan_progress.hpp"
#include "local_library/scan_orchestration/scan_terminal.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::local_core_adapter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using local_core_test::LocalCoreTest;

TEST(ScanProgressContract, normalises_phases_terminals_and_walk_counters) {
  struct Case {
    const char* name;
    nlohmann::json in;
    nlohmann::json expected;
  };
  const std::vector<Case> cases = {
      {"walk finished", {{"phase", "done"}, {"walk_finished", true}, {"walk_entries", 120}},
       {{"phase", "walk_complete"}, {"walk_entries", 120}, {"entries_seen", 120}, {"current_file", 120},
        {"total_files", 120}, {"contract_version", 1}}},
      {"done without walk_finished", {{"phase", "done"}}, {{"phase", "done"}, {"contract_version", 1}}},
      {"string true is not true", {{"phase", "done"}, {"walk_finished", "true"}},
       {{"phase", "done"}, {"walk_finished", "true"}, {"contract_version", 1}}},
      {"enumerating", {{"phase", "enumerating"}, {"current_file", 5}},
       {{"phase", "walk"}, {"walk_subphase", "enumerate"}, {"walk_entries", 5}, {"entries_seen", 5},
        {"current_file", 5}, {"contract_version", 1}}},
      {"scanning", {{"phase", "scanning"}, {"entries_seen", 7}},
       {{"phase", "tag_read"}, {"entries_seen", 7}, {"walk_entries", 7}, {"contract_version", 1}}},
      {"negative count skipped", {{"phase", "scanning"}, {"walk_entries", -3}, {"entries_seen", 4}},
       {{"phase", "tag_read"}, {"walk_entries", 4}, {"entries_seen", 4}, {"contract_version", 1}}},
      {"error is terminal", {{"phase", "error"}, {"terminal", false}},
       {{"phase", "error"}, {"terminal", true}, {"contract_version", 1}}},
      {"no phase", nlohmann::json::object(), {{"phase", ""}, {"contract_version", 1}}},
      {"not an object", nlohmann::json::array({1}), nlohmann::json::array({1})},
  };
  for (const Case& c : cases) EXPECT_EQ(apply_scan_progress_contract_v1(c.in), c.expected) << c.name;
}

TEST(ScanTerminals, walk_outcome_and_summary_follow_the_runs) {
  auto run = [](std::string status, std::int64_t found, std::int64_t added, std::int64_t skipped) {
    local::model::ScanRun r;
    r.status = std::move(status);
    r.files_found = found;
    r.files_added = added;
    r.files_skipped = skipped;
    return FolderRunRecord{"s", "/m", r};
  };
  EXPECT_EQ(derive_walk_outcome_from_runs({run("complete", 10, 0, 10), run("complete", 10, 0, 10)}, false),
            "freshness_unchanged");
  EXPECT_EQ(derive_walk_outcome_from_runs({run("complete", 10, 0, 10)}, true), "walked");
  EXPECT_EQ(derive_walk_outcome_from_runs({}, false), "walked");
  EXPECT_EQ(derive_walk_outcome_from_runs({run("complete", 0, 0, 0)}, false), "walked");
  EXPECT_EQ(derive_walk_outcome_from_runs({run("complete", 10, 1, 9)}, false), "walked");
}

TEST(ScanTerminals, a_failing_cleanup_pass_is_contained_and_the_next_runs) {
  bool next_ran = false;
  run_post_scan_cleanup_pass("throws", [] { throw std::runtime_error("boom"); });
  run_post_scan_cleanup_pass("next", [&] { next_ran = true; });
  EXPECT_TRUE(next_ran);
}

class ScanOrchestratorTest : public LocalCoreTest {
 protected:
  void SetUp() override {
    LocalCoreTest::SetUp();
    core().scan_timings.watch_period = 20ms;
    core().scan_timings.scan_lock_wait = 300ms;
  }
  // Runs one scan and returns its result and the payloads it sent.
  std::pair<Result<scan_orchestration::ScanSummary>, std::vector<nlohmann::json>> scan(
      const std::vector<scan_orchestration::ScanSource>& sources) {
    std::vector<nlohmann::json> payloads;
    auto result = local_core_scan_sources_with_options(core_, sources, false,
                                                       [&](nlohmann::json payload) { payloads.push_back(std::move(payload)); });
    return {std::move(result), std::move(payloads)};
  }
  static int closing_count(const std::vector<nlohmann::json>& payloads) {
    int closing = 0;
    for (const auto& p : payloads) closing += p.value("terminal", false) ? 1 : 0;
    return closing;
  }
};

TEST_F(ScanOrchestratorTest, every_early_ending_sends_exactly_one_terminal) {
  fs::create_directories(root_ / "Music");
  struct Case {
    const char* name;
    std::vector<scan_orchestration::ScanSource> sources;
    std::function<std::optional<local::db::scan_lock::DbScanLock>()> before;
    std::string phase;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"missing root", {{"a", (root_ / "gone").string(), std::nullopt}}, [] { return std::nullopt; }, "error",
       "failed syncing active source paths: "},
      {"scan path outside the root",
       {{"a", (root_ / "Music").string(), (root_ / "data").string()}},
       [] { return std::nullopt; }, "error", "no folders could be scanned: 1 skipped, 1 path error(s)"},
      {"no sources", {}, [] { return std::nullopt; }, "error", "no folders could be scanned: 0 skipped, 0 path error(s)"},
      {"scan lock held elsewhere",
       {{"a", (root_ / "Music").string(), std::nullopt}},
       [] {
         auto held = local::db::scan_lock::DbScanLock::acquire_exclusive(local_core_db_path(), 1000ms);
         return held ? std::optional<local::db::scan_lock::DbScanLock>(std::move(*held)) : std::nullopt;
       },
       "scan_refused", "scan lock acquire failed: "},
  };
  for (const Case& c : cases) {
    auto engine = local_core(core());
    ASSERT_TRUE(engine) << engine.error().message;
    auto held = c.before();
    auto [result, payloads] = scan(c.sources);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message.rfind(c.error_start, 0), 0u) << c.name << ": " << result.error().message;
    EXPECT_EQ(closing_count(payloads), 1) << c.name;
    ASSERT_FALSE(payloads.empty()) << c.name;
    EXPECT_EQ(payloads.back()["phase"], c.phase) << c.name;
    EXPECT_EQ(payloads.back()["contract_version"], 1) << c.name;
    if (c.phase == "scan_refused") {
      EXPECT_EQ(payloads.back()["walk_outcome"], "refused_lock_held");
    }
  }
}

TEST_F(ScanOrchestratorTest, an_unwinding_scan_without_an_engine_still_closes_once) {
  std::vector<nlohmann::json> payloads;
  ScanProgressSink sink([&](nlohmann::json payload) { payloads.push_back(std::move(payload)); });
  LocalCoreHandle never_opened;
  ScanClosing closing(never_opened, sink);
  try {
    ScanFailClosedGuard guard(closing);
    throw std::runtime_error("scan failed mid-way");
  } catch (const std::runtime_error&) {
  }
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0]["phase"], "scan_complete");
  EXPECT_EQ(payloads[0]["orchestrator_degraded"], true);
  EXPECT_EQ(payloads[0]["post_scan_gated_unstable"], true);
  EXPECT_EQ(payloads[0]["terminal"], true);
  // The epilogue after a terminal sends nothing more.
  auto handed_back = finish_scan_orchestrator_fail_closed(closing, closing.snapshot, Error("kept"));
  EXPECT_EQ(payloads.size(), 1u);
  EXPECT_EQ(handed_back.error().message, "kept");
}

TEST_F(ScanOrchestratorTest, an_armed_scan_closes_with_its_staged_success_terminal) {
  std::vector<nlohmann::json> payloads;
  ScanProgressSink sink([&](nlohmann::json payload) { payloads.push_back(std::move(payload)); });
  LocalCoreHandle never_opened;
  ScanClosing closing(never_opened, sink);
  closing.success_armed = true;
  closing.staged = ScanSuccessTerminalPayload{};
  closing.staged->walk_files_found = 0;
  (void)finish_scan_orchestrator_fail_closed(closing, closing.snapshot, Error("x"));
  (void)finish_scan_orchestrator_fail_closed(closing, closing.snapshot, Error("x"));
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0]["phase"], "scan_complete");
  EXPECT_EQ(payloads[0]["total_files"], 1);
  EXPECT_FALSE(payloads[0].contains("orchestrator_degraded"));
  EXPECT_FALSE(closing.staged.has_value());
}

}  // namespace
}  // namespace corvane::local_core_adapter
