#pragma once
// Per renderer, how track boundaries were crossed: gaplessly, by a hand-off, or with a gap.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace corvane::gapless_coverage {

// Each counter saturates at its maximum.
struct CoverageCounts {
  std::uint32_t gapless = 0;
  std::uint32_t handoff = 0;
  std::uint32_t gap = 0;

  bool operator==(const CoverageCounts&) const = default;
};

// {"gapless", "handoff", "gap"}, in that order.
nlohmann::ordered_json to_json(const CoverageCounts& counts);

// The renderer's counters from the process-wide coverage map; an id never seen gets a
// zeroed entry.
CoverageCounts snapshot(const std::string& renderer_id);

}  // namespace corvane::gapless_coverage
