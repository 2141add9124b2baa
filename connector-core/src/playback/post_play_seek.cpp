#include "playback/post_play_seek.hpp"

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "playback/pause_seek_apply.hpp"
#include "playback/transition_busy_hold.hpp"
#include "renderers/upnp/play_sequence.hpp"

namespace corvane::post_play_seek {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::play_uri";
constexpr int kSeekAttempts = 3;
constexpr std::uint64_t kLongestSliceMs = 500;

}  // namespace

void post_play_seek_if_settled(const play_wire::PlayWire& wire, std::optional<std::uint32_t> start_seconds,
                               const std::string& control_url, const device_profile::DeviceProfile& profile,
                               std::string_view name) {
  if (profile.has(device_profile::DeviceFlag::breaks_on_stop_before_set)) {
    CORVANE_LOG_INFO(kTarget, "[play_uri] skip post-play SOAP Seek \u2014 renderer rejects Seek (HTTP 500 class) name={}",
                     name);
    return;
  }
  if (!start_seconds || *start_seconds < kSmallestOffsetSeconds || control_url.empty()) return;
  const auto sequence_services = wire.sequence_services();
  const soap::PlaySequence sequence(sequence_services);
  const auto start = wire.now();
  for (;;) {
    if (wire.cancelled()) return;
    const std::uint64_t elapsed = wire.elapsed_ms_since(start);
    const auto state = wire.transport_state(control_url);
    if (!state || *state != "TRANSITIONING") break;
    const std::uint64_t remaining = transition_busy_hold::remaining_ms(elapsed);
    transition_busy_hold::emit_transition_busy_hold(elapsed, remaining);
    if (elapsed >= soap::kBusyHoldCeilingMs) {
      CORVANE_LOG_WARN(kTarget, "[play_uri] post_play_seek_skipped still TRANSITIONING after {}", soap::kBusyHoldLabel);
      return;
    }
    (void)sequence.wait_for_transport_not_transitioning_ms(control_url, std::min(remaining, kLongestSliceMs));
  }
  const std::string target = pause_seek_apply::rel_time_target(*start_seconds);
  for (int attempt = 1; attempt <= kSeekAttempts; ++attempt) {
    auto sought = wire.avtransport(control_url).seek_rel_time(target);
    if (sought) {
      CORVANE_LOG_INFO(kTarget, "[play_uri] seek to {} succeeded (attempt {})", target, attempt);
      return;
    }
    CORVANE_LOG_WARN(kTarget, "[play_uri] seek failed (attempt {}): {}", attempt, sought.error().message);
    if (attempt < kSeekAttempts && !wire.pause(std::chrono::milliseconds(500))) return;
  }
}

}  // namespace corvane::post_play_seek
