#include "diagnostics/startup_timing.hpp"

#include <limits>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corvane::boot_e4_timing
