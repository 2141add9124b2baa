#include "supervision/window_close_diag.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "supervision/main_window_geometry.hpp"
#include "supervision/second_launch.hpp"

namespace corvane::window_close_diag {
namespace {

using platform::shell::WindowEvent;
using platform::shell::WindowEventKind;

TEST(WindowCloseDiag, each_event_kind_has_its_text) {
  WindowEvent resized{WindowEventKind::Resized};
  resized.geometry = {10, 20, 1440, 900, false};
  WindowEvent moved{WindowEventKind::Moved};
  moved.geometry = {-2000, 35, 1280, 800, false};
  const struct {
    WindowEvent event;
    const char* text;
  } cases[] = {
      {WindowEvent{WindowEventKind::CloseRequested}, "CloseRequested"},
      {WindowEvent{WindowEventKind::Destroyed}, "Destroyed"},
      {resized, "Resized(1440x900)"},
      {moved, "Moved(-2000,35)"},
      {WindowEvent{WindowEventKind::FocusChanged, true}, "Focused(true)"},
      {WindowEvent{WindowEventKind::FocusChanged, false}, "Focused(false)"},
  };
  for (const auto& c : cases) EXPECT_EQ(event_text(c.event), c.text);
}

TEST(WindowCloseDiag, the_history_keeps_the_last_twelve_oldest_first_and_the_line_quotes_them) {
  RecentEvents history;
  EXPECT_TRUE(history.snapshot().empty());
  for (int i = 1; i <= 20; ++i) history.add("e" + std::to_string(i));
  const std::vector<std::string> kept = history.snapshot();
  ASSERT_EQ(kept.size(), kRecentEventCapacity);
  EXPECT_EQ(kept.front(), "e9");
  EXPECT_EQ(kept.back(), "e20");

  EXPECT_EQ(close_requested_line("main", {true, false, true, false}, {"Focused(true)", "Say \"hi\""}),
            "[window-close] close_requested label=main focus=true visible=false minimized=true maximized=false "
            "recent_events=[\"Focused(true)\", \"Say \\\"hi\\\"\"]");
  EXPECT_EQ(close_requested_line("main", {}, {}),
            "[window-close] close_requested label=main focus=false visible=false minimized=false maximized=false "
            "recent_events=[]");
}

TEST(WindowCloseDiag, recording_a_destroyed_main_window_notes_it) {
  RecentEvents history;
  MainWindowFacts facts;
  record_main_window_event(history, facts, WindowEvent{WindowEventKind::Resized});
  EXPECT_FALSE(facts.destroyed.load());
  record_main_window_event(history, facts, WindowEvent{WindowEventKind::Destroyed});
  EXPECT_TRUE(facts.destroyed.load());
  EXPECT_EQ(history.snapshot(), (std::vector<std::string>{"Resized(0x0)", "Destroyed"}));
}

TEST(WindowCloseDiag, each_app_keeps_its_own_history_and_facts) {
  char pattern[] = "/tmp/corvane-close-diag-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path data = pattern;
  {
    auto first = platform::shell::Builder("com.quentra.corvane.test").data_dir(data).build();
    auto second = platform::shell::Builder("com.quentra.corvane.test").data_dir(data).build();
    ASSERT_TRUE(first && second);
    record_main_window_event(recent_main_window_events(first->handle()), main_window_facts(first->handle()),
                             WindowEvent{WindowEventKind::Destroyed});
    EXPECT_EQ(recent_main_window_events(first->handle()).snapshot(), std::vector<std::string>{"Destroyed"});
    EXPECT_TRUE(main_window_facts(first->handle()).destroyed.load());
    EXPECT_TRUE(recent_main_window_events(second->handle()).snapshot().empty());
    EXPECT_FALSE(main_window_facts(second->handle()).destroyed.load());
  }
  std::filesystem::remove_all(data);
}

}  // namespace
}  // namespace corvane::window_close_diag

namespace corvane::window_geometry {
namespace {

TEST(WindowGeometry, the_monitor_is_the_one_holding_the_centre_else_the_primary_else_the_first) {
  using platform::shell::ScreenArea;
  const ScreenArea left{0, 0, 1440, 900, 2, false};
  const ScreenArea right{1440, 0, 1920, 1080, 1, true};
  const struct {
    const char* name;
    Rect window;
    std::vector<ScreenArea> screens;
    std::optional<int> expected_x;
  } cases[] = {
      {"centre on the left monitor", {100, 100, 1280, 800}, {left, right}, 0},
      {"centre on the right monitor", {1000, 100, 1280, 800}, {left, right}, 1440},
      {"off every monitor: the primary", {-2000, 100, 1280, 800}, {left, right}, 1440},
      {"off every monitor, none primary: the first", {-2000, 100, 1280, 800}, {left}, 0},
      {"no monitors", {0, 0, 1280, 800}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = monitor_of(c.window, c.screens);
    ASSERT_EQ(found.has_value(), c.expected_x.has_value()) << c.name;
    if (found) {
      EXPECT_EQ(found->x, *c.expected_x) << c.name;
    }
  }
}

}  // namespace
}  // namespace corvane::window_geometry
