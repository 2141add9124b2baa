#pragma once
// The start-up phase clock and table: milliseconds since the process's boot-phase zero point,
// which the connector log's start sets.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::boot_e4_timing {

inline constexpr std::string_view kTarget = "corvane_connector_core::boot_e4_timing";

// The zero point of the start-up timings, set on first use.
std::chrono::steady_clock::time_point boot_start();
// Milliseconds since `boot_start()` (starting the clock when needed).
std::uint64_t elapsed_ms();

struct PhaseRow {
  std::string name;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> detail;

  bool operator==(const PhaseRow&) const = default;
};

// A phase reached now: logs "[boot_e4] phase=<name> ms=<ms>[ detail=<detail>]" at info and adds
// a row of zero duration.
void phase_event(std::string_view name, std::optional<std::string_view> detail = std::nullopt);

// A phase the library engine timed itself: ends at start plus duration (saturating); logs
// "[boot_e4] phase=<name> ms=<end> duration_ms=<duration>[ detail=<detail>]" and adds a row.
void record_engine_phase(std::string_view name, std::uint64_t start_ms, std::uint64_t duration_ms,
                         std::optional<std::string_view> detail = std::nullopt);

// A copy of the start-up phase table, in the order the rows were added.
std::vector<PhaseRow> phase_rows();

}  // namespace corvane::boot_e4_timing
