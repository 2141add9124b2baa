#include "boot/boot_state_machine.hpp"

#include <gtest/gtest.h>

namespace corvane::boot_state_machine {
namespace {

using Reason = BootFailReason;

TEST(BootFailReason, texts_follow_the_reason_table) {
  struct Case {
    Reason reason;
    std::string_view code;
    std::string_view as_str;
    std::string_view why;
  };
  const Case cases[] = {
      {Reason::webview_process_exit(-1), "webview_process_exit", "webview_process_exit:-1",
       "the display process exited (code -1)"},
      {Reason::runtime_health("runtime_missing"), "runtime_health", "runtime_health:runtime_missing",
       "the display runtime is missing or unhealthy (runtime_missing)"},
      {Reason::first_paint_timeout(), "first_paint_timeout", "first_paint_timeout", "the display never painted"},
      {Reason::bundle_failure("mode=local"), "bundle_failure", "bundle_failure:mode=local",
       "the UI bundle failed (mode=local)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reason.reason_code(), c.code);
    EXPECT_EQ(c.reason.as_str(), c.as_str);
    EXPECT_EQ(c.reason.user_why(), c.why);
  }
}

struct Step {
  Reason reason;
  bool awaiting_first_paint;
  bool give_up;
  int attempt;
  bool rollback;
};

void run_steps(const std::vector<Step>& steps) {
  BootFailureRecorder recorder;
  int index = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(index++);
    const BootDecision decision = recorder.record_boot_failure(step.reason, step.awaiting_first_paint);
    EXPECT_EQ(decision.give_up, step.give_up);
    EXPECT_EQ(decision.attempt, step.attempt);
    EXPECT_EQ(decision.rollback, step.rollback);
  }
}

TEST(BootStateMachine, decisions_follow_attempt_limit_and_rollback_allowance) {
  const Reason paint = Reason::first_paint_timeout();
  const Reason exit = Reason::webview_process_exit(-1);
  const Reason bundle = Reason::bundle_failure("mode=local");
  // Without a fresh bundle: retry, retry, give up; afterwards give up at the last attempt.
  run_steps({{paint, false, false, 1, false},
             {paint, false, false, 2, false},
             {paint, false, true, 3, false},
             {exit, false, true, 3, false}});
  // A fresh bundle's first bundle-related failure rolls back; the next failure of any kind gives up.
  run_steps({{paint, true, false, 1, true}, {exit, true, true, 2, false}});
  run_steps({{bundle, true, false, 1, true}, {paint, false, true, 2, false}});
  // A process exit keeps the allowance for a later bundle-related failure.
  run_steps({{exit, true, false, 1, false}, {paint, true, false, 2, true}, {paint, true, true, 3, false}});
  // Once used, the allowance is not granted again however the channel state reads.
  run_steps({{paint, true, false, 1, true}, {paint, true, true, 2, false}, {paint, true, true, 2, false}});
}

TEST(BootStateMachine, given_up_machine_reports_the_last_recorded_reason_without_recording) {
  BootStateMachine machine;
  (void)machine.note_failure(Reason::first_paint_timeout());
  (void)machine.note_failure(Reason::first_paint_timeout());
  (void)machine.note_failure(Reason::bundle_failure("x"));
  const BootDecision later = machine.note_failure(Reason::webview_process_exit(9));
  EXPECT_TRUE(later.give_up);
  EXPECT_EQ(later.attempt, 3);
  EXPECT_EQ(later.reason, Reason::bundle_failure("x"));
  EXPECT_EQ(machine.attempts.size(), 3u);
}

TEST(BootStateMachine, runtime_health_yields_a_reason_only_for_other_runtimes_when_unhealthy) {
  EXPECT_FALSE(runtime_health_failure_if_reachable("system", false, "runtime_missing"));
  EXPECT_FALSE(runtime_health_failure_if_reachable("bundled_fixed", false, "runtime_missing"));
  EXPECT_FALSE(runtime_health_failure_if_reachable("evergreen", true, "ok"));
  EXPECT_EQ(runtime_health_failure_if_reachable("evergreen", false, "runtime_missing"),
            Reason::runtime_health("runtime_missing"));
}

}  // namespace
}  // namespace corvane::boot_state_machine
