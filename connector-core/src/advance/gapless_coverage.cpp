#include "advance/gapless_coverage.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>

#include "common/poison_mutex.hpp"

namespace corvane::gapless_coverage {
namespace {

struct RendererCoverage {
  // Coverage-clock milliseconds at which the transport was first seen silent since it played.
  std::optional<std::uint64_t> silence_started_ms;
  std::optional<std::uint64_t> last_boundary_ms;
  CoverageCounts counts;
  bool boundary_pending = false;
};

PoisonMutex<std::unordered_map<std::string, RendererCoverage>>& coverage() {
  static PoisonMutex<std::unordered_map<std::string, RendererCoverage>> map;
  return map;
}

}  // namespace

nlohmann::ordered_json to_json(const CoverageCounts& counts) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["gapless"] = counts.gapless;
  out["handoff"] = counts.handoff;
  out["gap"] = counts.gap;
  return out;
}

CoverageCounts snapshot(const std::string& renderer_id) {
  // Counters are plain numbers, always consistent: a poisoned map is taken over.
  auto guard = coverage().lock();
  return (*guard)[renderer_id].counts;
}

}  // namespace corvane::gapless_coverage
