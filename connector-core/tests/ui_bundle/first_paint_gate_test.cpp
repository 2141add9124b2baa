#include "ui_bundle/first_paint_gate.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::ui_bundle {
namespace {

TEST(FirstPaintGate, queued_work_runs_once_at_the_first_paint_and_later_work_runs_at_once) {
  FirstPaintGate gate;
  std::vector<std::string> ran;
  gate.after_first_paint([&] { ran.push_back("first"); });
  gate.after_first_paint([&] {
    ran.push_back("second");
    // Queued while the paint's work runs: the gate is open by then.
    gate.after_first_paint([&] { ran.push_back("from inside"); });
  });
  EXPECT_TRUE(ran.empty()) << "work ran before any paint";

  gate.note_first_paint();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "from inside"}));

  gate.note_first_paint();
  EXPECT_EQ(ran.size(), 3u) << "a second paint ran the queued work again";

  gate.after_first_paint([&] { ran.push_back("after"); });
  EXPECT_EQ(ran.back(), "after");
}

TEST(FirstPaintGate, a_paint_opens_only_its_own_gate) {
  FirstPaintGate painted;
  FirstPaintGate waiting;
  bool ran = false;
  waiting.after_first_paint([&] { ran = true; });
  painted.note_first_paint();
  EXPECT_FALSE(ran) << "one gate's paint ran another gate's work";
  waiting.note_first_paint();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace corvane::ui_bundle
