// The running instance's answer to a second launch while it has no main window: one whose
// window was destroyed ends with status 0 so that the launch takes over; one whose window was
// never destroyed goes on running.

#include "supervision/second_launch.hpp"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/shell.hpp"
#include "supervision/window_close_diag.hpp"

namespace corvane::second_launch {
namespace {

namespace shell = platform::shell;

constexpr int kStillRunning = 7;

// The exit status of an instance without windows that is asked to show its main window, and
// the pauses it made looking for the window.
int status_after_a_second_launch(bool main_window_destroyed, std::vector<std::chrono::milliseconds>& pauses) {
  char pattern[] = "/tmp/corvane-second-launch-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  EXPECT_NE(made, nullptr);
  const std::filesystem::path data = made ? made : "";
  auto built = shell::Builder("com.quentra.corvane.test")
                   .data_dir(data)
                   .on_setup([&pauses, main_window_destroyed](const shell::AppHandle& app) {
                     window_close_diag::MainWindowFacts& main_window = window_close_diag::main_window_facts(app);
                     main_window.ever_seen.store(true);
                     main_window.destroyed.store(main_window_destroyed);
                     // Long past the handler's own retries for the window.
                     // Holds no reference to the app: one released on this thread after the app has gone
                     // would take the shell down off its own thread.
                     std::thread([weak = shell::WeakAppHandle(app)] {
                       std::this_thread::sleep_for(std::chrono::seconds(4));
                       if (const auto alive = weak.lock()) alive->exit(kStillRunning);
                     }).detach();
                     handle_second_instance_launch(app, [&pauses](std::chrono::milliseconds pause) {
                       pauses.push_back(pause);
                       std::this_thread::sleep_for(pause);
                     });
                   })
                   .build();
  EXPECT_TRUE(built) << (built ? "" : built.error().message);
  const int status = built ? built->run() : -1;
  std::error_code ignored;
  std::filesystem::remove_all(data, ignored);
  return status;
}

TEST(SecondLaunch, without_its_main_window_the_instance_ends_only_when_the_window_was_destroyed) {
  struct Case {
    bool destroyed;
    int status;
  };
  using std::chrono::milliseconds;
  // Eight looks for the window, 50 ms more before each new one: 1.4 s in all.
  const std::vector<milliseconds> expected_pauses = {milliseconds(50),  milliseconds(100), milliseconds(150),
                                                     milliseconds(200), milliseconds(250), milliseconds(300),
                                                     milliseconds(350)};
  for (const Case& c : std::vector<Case>{{true, 0}, {false, kStillRunning}}) {
    std::vector<milliseconds> pauses;
    EXPECT_EQ(status_after_a_second_launch(c.destroyed, pauses), c.status) << "destroyed=" << c.destroyed;
    EXPECT_EQ(pauses, expected_pauses) << "destroyed=" << c.destroyed;
  }
}

}  // namespace
}  // namespace corvane::second_launch
