#include "diagnostics/startup_timing.hpp"

#include <limits>

#include "common/poison_mutex.hpp"
#include "logging/logging.hpp"

namespace corvane::boot_e4_timing {
namespace {

PoisonMutex<std::vector<PhaseRow>>& phase_table() {
  static auto* table = new PoisonMutex<std::vector<PhaseRow>>();
  return *table;
}

void add_row(PhaseRow row) {
  auto table = phase_table().lock();
  table->push_back(std::move(row));
}

std::string detail_suffix(std::optional<std::string_view> detail) {
  if (!detail || detail->empty()) return {};
  return " detail=" + std::string(*detail);
}

}  // namespace

std::chrono::steady_clock::time_point boot_start() {
  static const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  return start;
}

std::uint64_t elapsed_ms() {
  const auto since = std::chrono::steady_clock::now() - boot_start();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void phase_event(std::string_view name, std::optional<std::string_view> detail) {
  const std::uint64_t at = elapsed_ms();
  CORVANE_LOG_INFO(kTarget, "[boot_e4] phase={} ms={}{}", name, at, detail_suffix(detail));
  add_row(PhaseRow{std::string(name), at, at, 0,
                   detail ? std::optional<std::string>(std::string(*detail)) : std::nullopt});
}

void record_engine_phase(std::string_view name, std::uint64_t start_ms, std::uint64_t duration_ms,
                         std::optional<std::string_view> detail) {
  const std::uint64_t end = duration_ms > std::numeric_limits<std::uint64_t>::max() - start_ms
                                ? std::numeric_limits<std::uint64_t>::max()
                                : start_ms + duration_ms;
  CORVANE_LOG_INFO(kTarget, "[boot_e4] phase={} ms={} duration_ms={}{}", name, end, duration_ms,
                   detail_suffix(detail));
  add_row(PhaseRow{std::string(name), start_ms, end, end - start_ms,
                   detail ? std::optional<std::string>(std::string(*detail)) : std::nullopt});
}

std::vector<PhaseRow> phase_rows() {
  auto table = phase_table().lock();
  return *table;
}

}  // namespace corvane::boot_e4_timing
