#pragma once
// The start-up phase clock and table: milliseconds since the process's boot-phase zero point,
// which the connector log's start sets.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/poison_mutex.hpp"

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

// Rows in the order they were added, and whether the table line was written. Called from any
// thread; the table line is built and logged after the lock is released.
class PhaseTable {
 public:
  // Adds a row; its duration is end - start, 0 when end is earlier.
  void push_row(std::string_view name, std::uint64_t start_ms, std::uint64_t end_ms,
                std::optional<std::string_view> detail);
  std::vector<PhaseRow> rows() const;
  // Logs the whole table as one line the first time only; a first call made while no row
  // exists uses the line up, and rows added after it are never logged.
  void log_table(std::string_view trigger);

 private:
  struct State {
    std::vector<PhaseRow> rows;
    bool logged = false;
  };
  mutable PoisonMutex<State> state_;
};

// The one line of a table: "[boot_e4] table=<trigger> total_ms=<sum> <key>_ms=... ..." where a
// row's key is its name with "." replaced by "_".
std::string table_line(std::string_view trigger, const std::vector<PhaseRow>& rows);

// The process's table: one start-up a process, fed by the log bridge from every thread as well as
// by the engine's start, so it is made on first use and never destroyed.
PhaseTable& process_phase_table();

// Adds a row to the process's table.
void push_row(std::string_view name, std::uint64_t start_ms, std::uint64_t end_ms,
              std::optional<std::string_view> detail);

// A phase reached now: logs "[boot_e4] phase=<name> ms=<ms>[ detail=<detail>]" at info and adds
// a row of zero duration.
void phase_event(std::string_view name, std::optional<std::string_view> detail = std::nullopt);

// A phase that ends now: logs "[boot_e4] phase=<name> ms=<now> duration_ms=<now - start>[ detail=...]"
// and adds a row.
void phase_end(std::string_view name, std::uint64_t start_ms, std::optional<std::string_view> detail = std::nullopt);

// A phase the library engine timed itself: ends at start plus duration (saturating); logs
// "[boot_e4] phase=<name> ms=<end> duration_ms=<duration>[ detail=<detail>]" and adds a row.
void record_engine_phase(std::string_view name, std::uint64_t start_ms, std::uint64_t duration_ms,
                         std::optional<std::string_view> detail = std::nullopt);

// An open phase, started when made. Ended explicitly (optionally with a detail known only then)
// or, failing that, when dropped, with its own detail.
class PhaseGuard {
 public:
  PhaseGuard(std::string name, std::optional<std::string> detail);
  ~PhaseGuard();
  PhaseGuard(PhaseGuard&& other) noexcept;
  PhaseGuard(const PhaseGuard&) = delete;
  PhaseGuard& operator=(const PhaseGuard&) = delete;
  PhaseGuard& operator=(PhaseGuard&&) = delete;

  void end(std::optional<std::string_view> detail = std::nullopt);
  std::uint64_t start_ms() const { return start_ms_; }

 private:
  std::string name_;
  std::optional<std::string> detail_;
  std::uint64_t start_ms_ = 0;
  bool ended_ = false;
};

PhaseGuard phase_scope(std::string_view name);
PhaseGuard phase_scope_with_detail(std::string_view name, std::string_view detail);

// A copy of the process's table, in the order the rows were added.
std::vector<PhaseRow> phase_rows();

// Logs the process's table once (the first call wins), at info.
void log_e4_table(std::string_view trigger);

}  // namespace corvane::boot_e4_timing
