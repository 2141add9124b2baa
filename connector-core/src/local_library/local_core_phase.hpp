#pragma once
// Start-up phases of the engine handle: a scope that adds its phase to the start-up table when
// it ends, and the table's log.

#include <cstdint>
#include <string>
#include <string_view>

#include "diagnostics/startup_timing.hpp"

namespace corvane::local_core_adapter::local_core_phase {

class PhaseScope {
 public:
  explicit PhaseScope(std::string_view name) : name_(name), start_ms_(boot_e4_timing::elapsed_ms()) {}
  PhaseScope(const PhaseScope&) = delete;
  PhaseScope& operator=(const PhaseScope&) = delete;
  ~PhaseScope() {
    const std::uint64_t now = boot_e4_timing::elapsed_ms();
    boot_e4_timing::record_engine_phase(name_, start_ms_, now >= start_ms_ ? now - start_ms_ : 0);
  }

 private:
  std::string name_;
  std::uint64_t start_ms_;
};

// Writes the start-up phase table to the log under `label`.
void log_e4_table(std::string_view label);

}  // namespace corvane::local_core_adapter::local_core_phase
