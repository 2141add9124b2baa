#include "diagnostics/startup_timing.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/discovery_log_capture.hpp"

namespace corvane::boot_e4_timing {
namespace {


TEST(BootE4Timing, phase_rows_record_events_and_saturating_engine_phases_in_order) {
  const std::size_t before = phase_rows().size();
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  phase_event("setup_start");
  record_engine_phase("engine_open", 120, 30, std::string_view("wal"));
  record_engine_phase("engine_overflow", kMax - 5, 10);

  const auto rows = phase_rows();
  ASSERT_EQ(rows.size(), before + 3);
  const PhaseRow& event = rows[before];
  EXPECT_EQ(event.name, "setup_start");
  EXPECT_EQ(event.start_ms, event.end_ms);
  EXPECT_EQ(event.duration_ms, 0u);
  EXPECT_EQ(event.detail, std::nullopt);
  EXPECT_EQ(rows[before + 1], (PhaseRow{"engine_open", 120, 150, 30, "wal"}));
  EXPECT_EQ(rows[before + 2], (PhaseRow{"engine_overflow", kMax - 5, kMax, 5, std::nullopt}));
  EXPECT_GE(elapsed_ms(), event.start_ms);
}

TEST(BootE4Table, the_table_line_names_each_row_by_its_key_with_duration_end_and_detail) {
  struct Case {
    std::vector<PhaseRow> rows;
    std::string line;
  };
  const Case cases[] = {
      {{}, "[boot_e4] table=warm_local_core_init phases=0 total_ms=0"},
      {{{"engine.open", 100, 350, 250, std::nullopt}, {"sources", 400, 400, 0, "n=3"}},
       "[boot_e4] table=warm_local_core_init total_ms=250 engine_open_ms=250 engine_open_at_ms=350 sources_ms=0 "
       "sources_at_ms=400 sources_detail=n=3"},
      // An empty detail is kept, and named with nothing after it.
      {{{"a.b.c", 5, 9, 4, ""}}, "[boot_e4] table=warm_local_core_init total_ms=4 a_b_c_ms=4 a_b_c_at_ms=9 a_b_c_detail="},
  };
  for (const Case& c : cases) EXPECT_EQ(table_line("warm_local_core_init", c.rows), c.line);
}

TEST(BootE4Table, rows_keep_their_detail_and_never_run_backwards) {
  PhaseTable table;
  table.push_row("engine.open", 100, 350, std::nullopt);
  table.push_row("sources", 400, 400, std::string_view("n=3"));
  table.push_row("clock_skew", 500, 450, std::string_view(""));
  EXPECT_EQ(table.rows(), (std::vector<PhaseRow>{{"engine.open", 100, 350, 250, std::nullopt},
                                                  {"sources", 400, 400, 0, "n=3"},
                                                  {"clock_skew", 500, 450, 0, ""}}));
}

TEST(BootE4Table, the_first_call_logs_the_table_and_later_ones_nothing) {
  const auto text_log = discovery_test::watch_text_log();
  PhaseTable table;
  table.push_row("engine.open", 100, 350, std::nullopt);
  table.log_table("e4_first_call_wins");
  table.push_row("late", 400, 410, std::nullopt);
  table.log_table("e4_first_call_wins");
  table.log_table("e4_second_trigger");
  EXPECT_EQ(text_log.lines_with("[boot_e4] table=e4_first_call_wins total_ms=250 engine_open_ms=250").size(), 1u);
  EXPECT_EQ(text_log.lines_with("table=e4_first_call_wins").size(), 1u);
  EXPECT_TRUE(text_log.lines_with("table=e4_second_trigger").empty());

  PhaseTable empty_first;
  empty_first.log_table("e4_empty_first");
  empty_first.push_row("after", 1, 2, std::nullopt);
  empty_first.log_table("e4_empty_first");
  EXPECT_EQ(text_log.lines_with("[boot_e4] table=e4_empty_first phases=0 total_ms=0").size(), 1u);
  EXPECT_EQ(text_log.lines_with("table=e4_empty_first").size(), 1u);
}

TEST(BootE4Guard, a_guard_records_its_phase_once_ended_or_dropped_and_a_moved_one_once) {
  const auto text_log = discovery_test::watch_text_log();
  const std::size_t before = phase_rows().size();
  {
    auto ended = phase_scope_with_detail("guard_ended", "own");
    ended.end(std::string_view("at_end"));
    ended.end();
    auto dropped = phase_scope_with_detail("guard_dropped", "own");
    auto moved = phase_scope("guard_moved");
    auto taken = std::move(moved);
    EXPECT_LE(taken.start_ms(), elapsed_ms());
  }
  const auto rows = phase_rows();
  ASSERT_EQ(rows.size(), before + 3);
  EXPECT_EQ(rows[before].name, "guard_ended");
  EXPECT_EQ(rows[before].detail, "at_end");
  // Destroyed in reverse order of their making.
  EXPECT_EQ(rows[before + 1].name, "guard_moved");
  EXPECT_EQ(rows[before + 1].detail, std::nullopt);
  EXPECT_EQ(rows[before + 2].name, "guard_dropped");
  EXPECT_EQ(rows[before + 2].detail, "own");
  for (std::size_t i = before; i < rows.size(); ++i) {
    EXPECT_GE(rows[i].end_ms, rows[i].start_ms);
    EXPECT_EQ(rows[i].duration_ms, rows[i].end_ms - rows[i].start_ms);
  }
  EXPECT_EQ(text_log.lines_with("[boot_e4] phase=guard_ended ms=").size(), 1u);
  const auto dropped_lines = text_log.lines_with("[boot_e4] phase=guard_dropped ms=");
  ASSERT_EQ(dropped_lines.size(), 1u);
  EXPECT_NE(dropped_lines[0].find(" duration_ms="), std::string::npos);
  EXPECT_NE(dropped_lines[0].find(" detail=own"), std::string::npos);
}

}  // namespace
}  // namespace corvane::boot_e4_timing
