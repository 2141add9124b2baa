#include "transport/gapless_coverage.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "diagnostics/build_info.hpp"

namespace corvane::gapless_coverage {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::gapless_coverage";
constexpr std::string_view kProbeId = "_beacon_probe";

std::uint64_t monotonic_now_ms() {
  static const auto anchor = std::chrono::steady_clock::now();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - anchor).count());
}

std::uint64_t (*clock_now_ms)() = &monotonic_now_ms;

void bump(std::uint32_t& counter) {
  if (counter != UINT32_MAX) ++counter;
}

}  // namespace

// Counters are plain numbers, always consistent: a poisoned map is taken over.
template <typename Work>
auto GaplessCoverage::with_record(std::string_view renderer_id, Work&& work) {
  auto guard = renderers_.lock();
  return work((*guard)[std::string(renderer_id)]);
}

void set_clock_for_tests(std::uint64_t (*now_ms)()) { clock_now_ms = now_ms ? now_ms : &monotonic_now_ms; }

std::string_view class_name(BoundaryClass boundary_class) {
  switch (boundary_class) {
    case BoundaryClass::Gapless: return "gapless";
    case BoundaryClass::Handoff: return "handoff";
    case BoundaryClass::Gap: break;
  }
  return "gap";
}

nlohmann::ordered_json to_json(const CoverageCounts& counts) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["gapless"] = counts.gapless;
  out["handoff"] = counts.handoff;
  out["gap"] = counts.gap;
  return out;
}

void GaplessCoverage::observe_transport_state(std::string_view renderer_id, std::string_view state) {
  const std::uint64_t now = clock_now_ms();
  with_record(renderer_id, [&](RendererCoverage& record) {
    if (state == "PLAYING" || state == "TRANSITIONING") {
      record.silence_started_ms.reset();
    } else if (state == "PAUSED" || state == "STOPPED" || state == "PAUSED_PLAYBACK" || state == "NO_MEDIA_PRESENT") {
      if (!record.silence_started_ms) record.silence_started_ms = now;
    }
  });
}

void GaplessCoverage::mark_boundary_pending(std::string_view renderer_id) {
  with_record(renderer_id, [](RendererCoverage& record) { record.boundary_pending = true; });
}

bool GaplessCoverage::take_boundary_pending(std::string_view renderer_id) {
  return with_record(renderer_id, [](RendererCoverage& record) { return std::exchange(record.boundary_pending, false); });
}

std::uint64_t GaplessCoverage::measured_silence_ms(std::string_view renderer_id) {
  const std::uint64_t now = clock_now_ms();
  return with_record(renderer_id, [&](RendererCoverage& record) -> std::uint64_t {
    if (!record.silence_started_ms || *record.silence_started_ms > now) return 0;
    return now - *record.silence_started_ms;
  });
}

std::optional<BoundaryClass> GaplessCoverage::record_boundary(std::string_view renderer_id, bool setnext_consumed,
                                             bool play_uri_at_boundary, std::optional<std::uint64_t> silence_ms) {
  const BoundaryClass boundary_class = setnext_consumed       ? BoundaryClass::Gapless
                                       : play_uri_at_boundary ? BoundaryClass::Handoff
                                                              : BoundaryClass::Gap;
  const std::uint64_t silence = silence_ms ? *silence_ms : measured_silence_ms(renderer_id);
  const std::uint64_t now = clock_now_ms();
  const auto counts = with_record(renderer_id, [&](RendererCoverage& record) -> std::optional<CoverageCounts> {
    if (record.last_boundary_ms) {
      const std::uint64_t since = now > *record.last_boundary_ms ? now - *record.last_boundary_ms : 0;
      if (since < kBoundaryWindowMs) return std::nullopt;
    }
    switch (boundary_class) {
      case BoundaryClass::Gapless: bump(record.counts.gapless); break;
      case BoundaryClass::Handoff: bump(record.counts.handoff); break;
      case BoundaryClass::Gap: bump(record.counts.gap); break;
    }
    record.last_boundary_ms = now;
    record.boundary_pending = false;
    return record.counts;
  });
  if (!counts) return std::nullopt;
  CORVANE_LOG_INFO(kTarget,
                   "[gapless_coverage] renderer={} class={} setnext_consumed={} play_uri={} silence_ms={} counts={}/{}/{}",
                   renderer_id, class_name(boundary_class), setnext_consumed, play_uri_at_boundary, silence,
                   counts->gapless, counts->handoff, counts->gap);
  nlohmann::json data = {{"event", "gapless_coverage"},
                         {"renderer_id", renderer_id},
                         {"class", class_name(boundary_class)},
                         {"setnext_consumed", setnext_consumed},
                         {"play_uri_at_boundary", play_uri_at_boundary},
                         {"silence_ms", silence},
                         {"counts", nlohmann::json::parse(to_json(*counts).dump())},
                         {"ctx", build_info::fleet_beacon_context()}};
  diagnostic_log::log("info", "playback", "gapless_coverage", data);
  return boundary_class;
}

std::optional<BoundaryClass> GaplessCoverage::record_from_boundary_outcome(std::string_view renderer_id, std::string_view outcome,
                                                          std::optional<std::string_view> detail) {
  bool consumed = false;
  bool play_at_boundary = false;
  if (outcome == "handoff_ok") {
    consumed = true;
  } else if (outcome == "nudged") {
    const bool auto_resumed = detail && *detail == "auto_resumed";
    consumed = !auto_resumed;
    play_at_boundary = auto_resumed;
  } else if (outcome == "fell_back") {
    play_at_boundary = true;
  }
  return record_boundary(renderer_id, consumed, play_at_boundary, std::nullopt);
}

CoverageCounts GaplessCoverage::snapshot(const std::string& renderer_id) {
  return with_record(renderer_id, [](RendererCoverage& record) { return record.counts; });
}

nlohmann::ordered_json GaplessCoverage::snapshot_json(const std::string& renderer_id) { return to_json(snapshot(renderer_id)); }

void wire_gapless_coverage_symbols(GaplessCoverage& coverage) {
  coverage.observe_transport_state(kProbeId, "PLAYING");
  coverage.mark_boundary_pending(kProbeId);
  (void)coverage.take_boundary_pending(kProbeId);
  (void)coverage.record_boundary(kProbeId, true, false, 0);
  (void)coverage.record_boundary(kProbeId, true, false, std::nullopt);
  if (coverage.take_boundary_pending(kProbeId)) (void)coverage.record_boundary(kProbeId, false, true, std::nullopt);
  (void)coverage.snapshot(std::string(kProbeId));
  (void)coverage.snapshot_json(std::string(kProbeId));
}

}  // namespace corvane::gapless_coverage
