#pragma once
// Per renderer, how track boundaries were crossed: gaplessly, by a hand-off, or with a gap,
// and how long the transport was silent before each. The counters of one program are held by
// its transport side and live as long as it.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/poison_mutex.hpp"

namespace corvane::gapless_coverage {

// Each counter saturates at its maximum.
struct CoverageCounts {
  std::uint32_t gapless = 0;
  std::uint32_t handoff = 0;
  std::uint32_t gap = 0;

  bool operator==(const CoverageCounts&) const = default;
};

enum class BoundaryClass { Gapless, Handoff, Gap };

// "gapless", "handoff", "gap".
std::string_view class_name(BoundaryClass boundary_class);

// Boundaries of one renderer closer than this count once.
inline constexpr std::uint64_t kBoundaryWindowMs = 2000;

// {"gapless", "handoff", "gap"}, in that order.
nlohmann::ordered_json to_json(const CoverageCounts& counts);

// Safe from any thread, with or without the state lock.
class GaplessCoverage {
 public:
  // One polled transport state: PLAYING or TRANSITIONING ends a silence, PAUSED, STOPPED,
  // PAUSED_PLAYBACK or NO_MEDIA_PRESENT starts one (if none runs); other texts change nothing.
  void observe_transport_state(std::string_view renderer_id, std::string_view state);
  void mark_boundary_pending(std::string_view renderer_id);
  // The pending flag, cleared.
  bool take_boundary_pending(std::string_view renderer_id);
  std::uint64_t measured_silence_ms(std::string_view renderer_id);
  // Nothing when absorbed by the two-second window. Without `silence_ms` the measured silence.
  std::optional<BoundaryClass> record_boundary(std::string_view renderer_id, bool setnext_consumed,
                                               bool play_uri_at_boundary, std::optional<std::uint64_t> silence_ms);
  // "handoff_ok" and "nudged" are gapless ("nudged" with "auto_resumed" a hand-off), "fell_back"
  // a hand-off, anything else a gap.
  std::optional<BoundaryClass> record_from_boundary_outcome(std::string_view renderer_id, std::string_view outcome,
                                                            std::optional<std::string_view> detail);

  // The renderer's counters; an id never seen gets a zeroed entry.
  CoverageCounts snapshot(const std::string& renderer_id);
  nlohmann::ordered_json snapshot_json(const std::string& renderer_id);

 private:
  struct RendererCoverage {
    // Coverage-clock milliseconds at which the transport was first seen silent since it played.
    std::optional<std::uint64_t> silence_started_ms;
    std::optional<std::uint64_t> last_boundary_ms;
    CoverageCounts counts;
    bool boundary_pending = false;
  };
  template <typename Work>
  auto with_record(std::string_view renderer_id, Work&& work);

  PoisonMutex<std::unordered_map<std::string, RendererCoverage>> renderers_;
};

// Every operation once against the reserved id "_beacon_probe".
void wire_gapless_coverage_symbols(GaplessCoverage& coverage);

// Tests: the coverage clock in ms (default: since the first reading of the monotonic clock).
void set_clock_for_tests(std::uint64_t (*now_ms)());

}  // namespace corvane::gapless_coverage
