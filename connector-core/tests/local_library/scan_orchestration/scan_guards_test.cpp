// The watchdogs of a scan run against a real engine: the supervisor finishes a scan whose
// writer is stuck on the write path, waits a few turns for a bounded writer that is still
// committing, counts a forced finish that failed nothing, and the backstop finishes a scan at
// its deadline. Every watchdog that reclaims tells the drains' writers to give their batches
// back.

#include <chrono>
#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane-local/io.hpp"
#include "corvane-local/scanner/session.hpp"
#include "local_library/local_core_test_support.hpp"
#include "local_library/scan_orchestration/scan_guards.hpp"
#include "support/discovery_log_capture.hpp"

namespace corvane::scan_supervisor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far past any wait of these tests: a watchdog that never acts fails the test here.
constexpr auto kPatience = 60s;

// Every watch starts its own fence here: compared with it, a bump the watch made before the
// test first looks is still seen.
constexpr std::uint64_t kFreshFence = 0;

bool eventually(const std::function<bool()>& done) {
  const auto until = Clock::now() + kPatience;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The label a write guard taken in `file` of this tree carries.
std::string tree_label(std::string_view file) {
  const std::string self = std::source_location::current().file_name();
  return self.substr(0, self.rfind("connector-core/tests/")) + std::string(file);
}

class ScanGuardsTest : public local_core_test::LocalCoreTest {
 protected:
  void SetUp() override {
    LocalCoreTest::SetUp();
    auto opened = local_core_adapter::local_core(core());
    ASSERT_TRUE(opened) << opened.error().message;
    engine_ = *opened;
    std::filesystem::create_directories(root_ / "Music");
    auto folder = engine_->add_folder(root_ / "Music");
    ASSERT_TRUE(folder) << folder.error().message;
    folder_id_ = folder->id;
    local::scanner::clear_scan_cancel(session());
  }
  void TearDown() override {
    guards_.reset();
    set_holder(std::nullopt);
    local::scanner::clear_scan_cancel(session());
    engine_.reset();
    LocalCoreTest::TearDown();
  }
  local::scanner::ScanSession& session() { return engine_->scan_session(); }
  void set_holder(std::optional<local::io::WriteMutexHolder> holder) {
    *session().write_mutex_holder.lock() = std::move(holder);
  }
  void start(ScanGuardTimings timings) {
    guards_ = ScanOrchestrationGuards::start(*engine_, core_->scan_stalls, timings);
    guards_->register_folder(folder_id_);
  }

  discovery_test::LogWatch log_ = discovery_test::watch_text_log();
  local_core_adapter::SharedLibrary engine_;
  std::int64_t folder_id_ = 0;
  std::unique_ptr<ScanOrchestrationGuards> guards_;
};

TEST_F(ScanGuardsTest, the_supervisor_finishes_a_scan_whose_writer_is_stuck_on_the_write_path) {
  struct Case {
    std::string label;
    std::string trigger;
  };
  const Case cases[] = {
      {"catalog_writer:album_edit", "write_guard_held"},
      {tree_label("corvane-local/src/corvane-local/jobs/drain_writer.cpp:108"), "finalize_batch_stale"},
  };
  for (const Case& c : cases) {
    local::scanner::clear_scan_cancel(session());
    set_holder(local::io::WriteMutexHolder{c.label, Clock::now() - 45s});
    start({.supervisor_period = 10ms, .idle_limit = 1h});
    const auto generation = kFreshFence;
    ASSERT_TRUE(eventually([&] { return guards_->force_finalize_requested(); })) << c.label;
    EXPECT_TRUE(local::scanner::scan_cancel_requested(session())) << c.label;
    EXPECT_TRUE(guards_->writer_abandon_flag()->load()) << "the drains' writers give their batches back";
    EXPECT_GT(guards_->generation().current(), generation);
    guards_.reset();
    EXPECT_FALSE(log_.lines_with("[scan] supervisor_escalation trigger=" + c.trigger + " held_ms=").empty())
        << c.label;
  }
}

TEST_F(ScanGuardsTest, a_bounded_writer_still_committing_is_waited_for_four_turns_then_its_jobs_are_reclaimed) {
  set_holder(local::io::WriteMutexHolder{tree_label("corvane-local/src/corvane-local/jobs/drain_writer.cpp:108"),
                                         Clock::now()});
  local::io::note_finalize_batch_committed(session(), 10, 1);
  start({.supervisor_period = 10ms, .idle_limit = 0ms});
  const local::jobs::ScanGenerationFence fence = guards_->generation();
  const auto generation = kFreshFence;
  const auto abandon = guards_->writer_abandon_flag();
  const auto forced = guards_->force_finalize_flag();
  ASSERT_TRUE(eventually([&] { return !log_.lines_with("scan supervisor: no progress for").empty(); }));
  guards_.reset();
  for (int streak = 1; streak <= 4; ++streak) {
    EXPECT_EQ(log_.lines_with("deferring reclaim — bounded writer active (held ≤ 30s cap, streak=" +
                              std::to_string(streak) + "/5)")
                  .size(),
              1u)
        << streak;
  }
  EXPECT_FALSE(log_.lines_with("writer defer streak hit 5 — escalating force-finalize").empty());
  EXPECT_GT(fence.current(), generation) << "the reclaimed jobs' results are fenced off";
  EXPECT_FALSE(abandon->load()) << "once the reclaim is over the writers commit again";
  EXPECT_FALSE(forced->load()) << "the reclaim got the write connection: nothing to force";
}

TEST_F(ScanGuardsTest, a_forced_finish_that_fails_no_job_is_counted_and_written_as_a_diagnostic_event) {
  const auto events = discovery_test::watch_diagnostic_log();
  std::optional<local::DbConnectionGuard> held(engine_->connection());
  start({.supervisor_period = 10ms, .idle_limit = 0ms});
  ASSERT_TRUE(eventually([&] {
    return !log_.lines_with("scan supervisor: write mutex busy — escalating force-finalize (streak=0)").empty();
  }));
  EXPECT_TRUE(guards_->force_finalize_requested());
  held.reset();
  ASSERT_TRUE(eventually([&] { return !events.lines_with("scan_supervisor_force_fail_zero").empty(); }));
  guards_.reset();
  const auto lines = events.lines_with("scan_supervisor_force_fail_zero");
  ASSERT_EQ(lines.size(), 1u);
  const auto event = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["cat"], "library");
  EXPECT_EQ(event["data"], (nlohmann::json{{"miss_count", 1}, {"writer_defer_streak", 0}}));
  EXPECT_EQ(core_->scan_stalls.force_fail_misses.load(), 1u);
}

TEST_F(ScanGuardsTest, the_backstop_at_its_deadline_finishes_the_scan_and_fences_its_jobs_off) {
  guards_ = ScanOrchestrationGuards::start(*engine_, core_->scan_stalls, {.backstop = 10ms, .idle_limit = 1h});
  const auto generation = kFreshFence;
  ASSERT_TRUE(eventually([&] { return guards_->force_finalize_requested(); }));
  ASSERT_TRUE(eventually([&] { return guards_->generation().current() > generation; }));
  EXPECT_TRUE(guards_->writer_abandon_flag()->load());
  EXPECT_TRUE(local::scanner::scan_cancel_requested(session()));
}

}  // namespace
}  // namespace corvane::scan_supervisor
