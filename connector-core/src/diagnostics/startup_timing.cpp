#include "diagnostics/startup_timing.hpp"

#include <limits>
#include <utility>

#include "logging/logging.hpp"

namespace corvane::boot_e4_timing {
namespace {

std::string detail_suffix(std::optional<std::string_view> detail) {
  if (!detail || detail->empty()) return {};
  return " detail=" + std::string(*detail);
}

std::string row_key(std::string_view name) {
  std::string key(name);
  for (char& c : key) {
    if (c == '.') c = '_';
  }
  return key;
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

void PhaseTable::push_row(std::string_view name, std::uint64_t start_ms, std::uint64_t end_ms,
                          std::optional<std::string_view> detail) {
  PhaseRow row{std::string(name), start_ms, end_ms, end_ms >= start_ms ? end_ms - start_ms : 0,
               detail ? std::optional<std::string>(std::string(*detail)) : std::nullopt};
  auto state = state_.lock();
  state->rows.push_back(std::move(row));
}

std::vector<PhaseRow> PhaseTable::rows() const {
  auto state = state_.lock();
  return state->rows;
}

void PhaseTable::log_table(std::string_view trigger) {
  std::vector<PhaseRow> rows;
  {
    auto state = state_.lock();
    if (state->logged) return;
    state->logged = true;
    rows = state->rows;
  }
  CORVANE_LOG_INFO(kTarget, "{}", table_line(trigger, rows));
}

std::string table_line(std::string_view trigger, const std::vector<PhaseRow>& rows) {
  if (rows.empty()) return "[boot_e4] table=" + std::string(trigger) + " phases=0 total_ms=0";
  std::uint64_t total = 0;
  for (const PhaseRow& row : rows) total += row.duration_ms;
  std::string line = "[boot_e4] table=" + std::string(trigger) + " total_ms=" + std::to_string(total);
  for (const PhaseRow& row : rows) {
    const std::string key = row_key(row.name);
    line += " " + key + "_ms=" + std::to_string(row.duration_ms);
    line += " " + key + "_at_ms=" + std::to_string(row.end_ms);
    if (row.detail) line += " " + key + "_detail=" + *row.detail;
  }
  return line;
}

PhaseTable& process_phase_table() {
  static auto* table = new PhaseTable();
  return *table;
}

void push_row(std::string_view name, std::uint64_t start_ms, std::uint64_t end_ms,
              std::optional<std::string_view> detail) {
  process_phase_table().push_row(name, start_ms, end_ms, detail);
}

void phase_event(std::string_view name, std::optional<std::string_view> detail) {
  const std::uint64_t at = elapsed_ms();
  CORVANE_LOG_INFO(kTarget, "[boot_e4] phase={} ms={}{}", name, at, detail_suffix(detail));
  push_row(name, at, at, detail);
}

void phase_end(std::string_view name, std::uint64_t start_ms, std::optional<std::string_view> detail) {
  const std::uint64_t now = elapsed_ms();
  const std::uint64_t duration = now >= start_ms ? now - start_ms : 0;
  CORVANE_LOG_INFO(kTarget, "[boot_e4] phase={} ms={} duration_ms={}{}", name, now, duration, detail_suffix(detail));
  push_row(name, start_ms, now, detail);
}

void record_engine_phase(std::string_view name, std::uint64_t start_ms, std::uint64_t duration_ms,
                         std::optional<std::string_view> detail) {
  const std::uint64_t end = duration_ms > std::numeric_limits<std::uint64_t>::max() - start_ms
                                ? std::numeric_limits<std::uint64_t>::max()
                                : start_ms + duration_ms;
  CORVANE_LOG_INFO(kTarget, "[boot_e4] phase={} ms={} duration_ms={}{}", name, end, duration_ms,
                   detail_suffix(detail));
  push_row(name, start_ms, end, detail);
}

PhaseGuard::PhaseGuard(std::string name, std::optional<std::string> detail)
    : name_(std::move(name)), detail_(std::move(detail)), start_ms_(elapsed_ms()) {}

PhaseGuard::PhaseGuard(PhaseGuard&& other) noexcept
    : name_(std::move(other.name_)),
      detail_(std::move(other.detail_)),
      start_ms_(other.start_ms_),
      ended_(std::exchange(other.ended_, true)) {}

PhaseGuard::~PhaseGuard() {
  if (!ended_) phase_end(name_, start_ms_, detail_);
}

void PhaseGuard::end(std::optional<std::string_view> detail) {
  if (ended_) return;
  ended_ = true;
  phase_end(name_, start_ms_, detail);
}

PhaseGuard phase_scope(std::string_view name) { return PhaseGuard(std::string(name), std::nullopt); }

PhaseGuard phase_scope_with_detail(std::string_view name, std::string_view detail) {
  return PhaseGuard(std::string(name), std::string(detail));
}

std::vector<PhaseRow> phase_rows() { return process_phase_table().rows(); }

void log_e4_table(std::string_view trigger) { process_phase_table().log_table(trigger); }

}  // namespace corvane::boot_e4_timing
