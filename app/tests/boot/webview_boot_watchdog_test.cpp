#include "boot/webview_boot_watchdog.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvane::webview_boot_watchdog {
namespace {

using namespace std::chrono_literals;

// Seams that record what the supervision did; the watchdog runs with short real timers.
struct Recorded {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> relaunches;
  std::vector<std::string> dialogs;
  int rollbacks = 0;
  int paint_failures_marked = 0;
  bool awaiting_first_paint = false;
  bool bundle_valid = true;
  // The remote shell's navigation instant; cleared by a retry until the shell navigates again.
  std::optional<std::chrono::steady_clock::time_point> cloud_navigate_at;
  bool cloud_shell_launched = false;
  // When set, the time since the remote shell's navigation, whatever the real clock says.
  std::optional<std::chrono::steady_clock::duration> fixed_cloud_elapsed;
  std::string mode = "local";

  template <typename Predicate>
  bool wait_for(Predicate predicate) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, 5s, [&] { return predicate(*this); });
  }
};

struct Harness {
  std::shared_ptr<runtime::Runtime> runtime =
      std::make_shared<runtime::Runtime>(runtime::Options{.worker_threads = 2, .blocking_threads = 1, .name = "boot-test"});
  std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();
  std::shared_ptr<BootSupervisor> supervisor;

  explicit Harness(std::chrono::milliseconds start_deadline = 60ms)
      : Harness(BootDeadlines{5ms, 60ms, start_deadline}, std::chrono::steady_clock::now()) {}

  Harness(BootDeadlines deadlines, std::chrono::steady_clock::time_point process_start,
          const time::Clock& clock = time::system_clock()) {
    BootSupervisionSeams seams;
    auto r = recorded;
    seams.awaiting_first_paint = [r] { std::lock_guard g(r->lock); return r->awaiting_first_paint; };
    seams.bundle_valid_now = [r] { std::lock_guard g(r->lock); return r->bundle_valid; };
    seams.resolved_mode = [r] { std::lock_guard g(r->lock); return r->mode; };
    seams.mark_first_paint_failed = [r] { std::lock_guard g(r->lock); ++r->paint_failures_marked; };
    seams.rollback_swapped_bundle_now = [r] {
      std::lock_guard g(r->lock);
      ++r->rollbacks;
      return true;
    };
    seams.cloud_shell_launched = [r] { std::lock_guard g(r->lock); return r->cloud_shell_launched; };
    seams.cloud_navigate_elapsed = [r]() -> std::optional<std::chrono::steady_clock::duration> {
      std::lock_guard g(r->lock);
      if (r->fixed_cloud_elapsed) return r->fixed_cloud_elapsed;
      if (!r->cloud_navigate_at) return std::nullopt;
      return std::chrono::steady_clock::now() - *r->cloud_navigate_at;
    };
    seams.clear_cloud_navigate_at = [r] {
      std::lock_guard g(r->lock);
      r->cloud_navigate_at.reset();
      r->fixed_cloud_elapsed.reset();
    };
    seams.relaunch_ui_shell = [r](std::string_view reason) {
      std::lock_guard g(r->lock);
      r->relaunches.emplace_back(reason);
      r->changed.notify_all();
    };
    seams.show_boot_failure_dialog = [r](const std::string&, const std::string& detail) {
      std::lock_guard g(r->lock);
      r->dialogs.push_back(detail);
      r->changed.notify_all();
    };
    supervisor = std::make_shared<BootSupervisor>(runtime, deadlines, std::move(seams), process_start, clock);
  }
  ~Harness() { runtime->shutdown(); }
};

TEST(BootWatchdog, boot_without_paint_retries_twice_then_shows_the_dialog_once) {
  Harness harness;
  harness.supervisor->spawn_unix_boot_watchdog();
  ASSERT_TRUE(harness.recorded->wait_for([](Recorded& r) { return !r.dialogs.empty(); }));
  std::this_thread::sleep_for(100ms);
  std::lock_guard g(harness.recorded->lock);
  EXPECT_EQ(harness.recorded->relaunches, (std::vector<std::string>{"first_paint_timeout", "first_paint_timeout"}));
  EXPECT_EQ(harness.recorded->dialogs, (std::vector<std::string>{"first_paint_timeout \u2014 the display never painted"}));
  EXPECT_EQ(harness.recorded->paint_failures_marked, 3);
  EXPECT_EQ(harness.recorded->rollbacks, 0);
  EXPECT_EQ(harness.supervisor->navigation(), 3u);
}

TEST(BootWatchdog, paint_before_the_deadline_ends_the_watch_without_dispatch) {
  Harness harness;
  harness.supervisor->note_shell_page_finished();
  harness.supervisor->spawn_unix_boot_watchdog();
  std::this_thread::sleep_for(200ms);
  std::lock_guard g(harness.recorded->lock);
  EXPECT_TRUE(harness.recorded->relaunches.empty());
  EXPECT_TRUE(harness.recorded->dialogs.empty());
}

TEST(BootWatchdog, paint_of_a_replaced_page_does_not_count_for_the_retry) {
  Harness harness;
  {
    // The retry's watchdog waits for the shell's next navigation, which never comes here.
    std::lock_guard g(harness.recorded->lock);
    harness.recorded->cloud_shell_launched = true;
    harness.recorded->cloud_navigate_at = std::chrono::steady_clock::now();
  }
  harness.supervisor->spawn_unix_boot_watchdog();
  ASSERT_TRUE(harness.recorded->wait_for([](Recorded& r) { return r.relaunches.size() == 1; }));
  // The first page finishes late, after the retry was numbered: neither its probe report nor
  // its load event counts for the second boot.
  EXPECT_FALSE(harness.supervisor->report_paint(1));
  harness.supervisor->note_shell_page_finished();
  EXPECT_FALSE(harness.supervisor->boot_paint_ok());
  // The retry's own page does count.
  harness.supervisor->note_page_load_started();
  harness.supervisor->note_shell_page_finished();
  EXPECT_TRUE(harness.supervisor->boot_paint_ok());
  std::this_thread::sleep_for(100ms);
  std::lock_guard g(harness.recorded->lock);
  EXPECT_EQ(harness.recorded->relaunches.size(), 1u);
  EXPECT_TRUE(harness.recorded->dialogs.empty());
}

TEST(BootWatchdog, fresh_bundle_is_rolled_back_once_then_the_next_failure_gives_up) {
  Harness harness;
  harness.recorded->awaiting_first_paint = true;
  harness.supervisor->spawn_unix_boot_watchdog();
  ASSERT_TRUE(harness.recorded->wait_for([](Recorded& r) { return !r.dialogs.empty(); }));
  std::lock_guard g(harness.recorded->lock);
  EXPECT_EQ(harness.recorded->rollbacks, 1);
  EXPECT_EQ(harness.recorded->relaunches.size(), 1u);
}

TEST(BootWatchdog, timeout_without_a_usable_bundle_is_a_bundle_failure) {
  Harness harness;
  harness.recorded->bundle_valid = false;
  harness.supervisor->spawn_unix_boot_watchdog();
  ASSERT_TRUE(harness.recorded->wait_for([](Recorded& r) { return !r.dialogs.empty(); }));
  std::lock_guard g(harness.recorded->lock);
  EXPECT_EQ(harness.recorded->relaunches.front(), "bundle_failure:mode=local");
  EXPECT_EQ(harness.recorded->dialogs.front(), "bundle_failure:mode=local \u2014 the UI bundle failed (mode=local)");
}

TEST(BootWatchdog, a_timeout_becomes_a_bundle_failure_only_without_a_usable_bundle_outside_the_forced_remote_mode) {
  // The forced remote shell needs no local bundle, so a missing one is not why it did not paint.
  struct Case {
    bool bundle_valid;
    std::string mode;
    std::string recorded;
  };
  const Case cases[] = {
      {false, "remote_forced", "first_paint_timeout"},
      {false, "remote_fallback", "bundle_failure:mode=remote_fallback"},
      {false, "local", "bundle_failure:mode=local"},
      {true, "remote_forced", "first_paint_timeout"},
      {true, "remote_fallback", "first_paint_timeout"},
      {true, "local", "first_paint_timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + (c.bundle_valid ? " with a bundle" : " without a bundle"));
    Harness harness;
    harness.recorded->bundle_valid = c.bundle_valid;
    harness.recorded->mode = c.mode;
    harness.supervisor->dispatch_boot_failure(boot_state_machine::BootFailReason::first_paint_timeout());
    std::lock_guard g(harness.recorded->lock);
    EXPECT_EQ(harness.recorded->relaunches, std::vector<std::string>{c.recorded});
  }
  // Only a first-paint time-out is reworded.
  Harness harness;
  harness.recorded->bundle_valid = false;
  harness.supervisor->dispatch_boot_failure(boot_state_machine::BootFailReason::webview_process_exit(-1));
  std::lock_guard g(harness.recorded->lock);
  EXPECT_EQ(harness.recorded->relaunches, std::vector<std::string>{"webview_process_exit:-1"});
}

TEST(BootWatchdog, the_remote_shell_has_twenty_seconds_from_its_navigation_to_paint) {
  BootDeadlines deadlines;
  EXPECT_EQ(deadlines.tick, 250ms);
  deadlines.tick = 5ms;
  Harness harness(deadlines, std::chrono::steady_clock::now());
  {
    std::lock_guard g(harness.recorded->lock);
    harness.recorded->cloud_shell_launched = true;
    harness.recorded->fixed_cloud_elapsed = 19'999ms;
  }
  harness.supervisor->spawn_unix_boot_watchdog();
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard g(harness.recorded->lock);
    EXPECT_TRUE(harness.recorded->relaunches.empty());
    harness.recorded->fixed_cloud_elapsed = 20'000ms;
  }
  EXPECT_TRUE(harness.recorded->wait_for([](Recorded& r) { return r.relaunches.size() == 1; }));
}

TEST(BootWatchdog, without_the_remote_shell_the_boot_has_forty_five_seconds_from_process_start) {
  BootDeadlines deadlines;
  deadlines.tick = 5ms;
  time::VirtualClock clock;
  Harness harness(deadlines, clock.now_steady(), clock);
  clock.advance(44'999ms);
  harness.supervisor->spawn_unix_boot_watchdog();
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard g(harness.recorded->lock);
    EXPECT_TRUE(harness.recorded->relaunches.empty());
  }
  clock.advance(1ms);
  EXPECT_TRUE(harness.recorded->wait_for([](Recorded& r) { return !r.relaunches.empty(); }));
}

TEST(BootWatchdog, retry_count_is_read_from_its_argument) {
  struct Case {
    std::vector<std::string> args;
    int count;
  };
  const Case cases[] = {
      {{"corvane-connector"}, 0},
      {{"corvane-connector", "--corvane-webview-boot-retry=2"}, 2},
      {{"--corvane-webview-boot-retry=255"}, 255},
      {{"--corvane-webview-boot-retry=256"}, 0},
      {{"--corvane-webview-boot-retry=x"}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_boot_retry_count(c.args), c.count);
}

}  // namespace
}  // namespace corvane::webview_boot_watchdog

namespace corvane::webview_boot_watchdog {
namespace {

TEST(BootWatchdog, probe_report_counts_only_for_the_navigation_it_was_injected_into) {
  Harness harness;
  {
    std::lock_guard g(harness.recorded->lock);
    harness.recorded->cloud_shell_launched = true;
    harness.recorded->cloud_navigate_at = std::chrono::steady_clock::now();
  }
  harness.supervisor->spawn_unix_boot_watchdog();
  ASSERT_TRUE(harness.recorded->wait_for([](Recorded& r) { return r.relaunches.size() == 1; }));
  ASSERT_EQ(harness.supervisor->navigation(), 2u);
  const nlohmann::json stale = {{"pass", "immediate"}, {"navigation", 1}};
  harness.supervisor->webview_report_boot_paint("paint_or_content", &stale);
  EXPECT_FALSE(harness.supervisor->boot_paint_ok());
  const nlohmann::json current = {{"pass", "t100"}, {"navigation", 2}};
  harness.supervisor->webview_report_boot_paint("paint_or_content", &current);
  EXPECT_TRUE(harness.supervisor->boot_paint_ok());
}

}  // namespace
}  // namespace corvane::webview_boot_watchdog
