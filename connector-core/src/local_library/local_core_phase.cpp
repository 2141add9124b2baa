#include "local_library/local_core_phase.hpp"

#include "logging/logging.hpp"

namespace corvane::local_core_adapter::local_core_phase {

void log_e4_table(std::string_view label) {
  for (const auto& row : boot_e4_timing::phase_rows()) {
    CORVANE_LOG_INFO(boot_e4_timing::kTarget, "[boot_e4] table={} phase={} start_ms={} end_ms={} duration_ms={}{}",
                     label, row.name, row.start_ms, row.end_ms, row.duration_ms,
                     row.detail ? " detail=" + *row.detail : std::string());
  }
}

}  // namespace corvane::local_core_adapter::local_core_phase
