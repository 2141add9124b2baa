#pragma once
// The play road's transport monitors: the monitor registry's watchers and the track-end
// bookkeeping of the program's transport side.

#include <cstdint>
#include <string_view>

#include "playback/playback_areas.hpp"

namespace corvane::transport {

class TransportAreas;

class PlayMonitors final : public playback::TransportMonitors {
 public:
  // `areas` is the program's transport side, built before its play road and outliving it.
  explicit PlayMonitors(TransportAreas& areas) : areas_(areas) {}

  void abort_all_transport_monitors(const playback::SharedState& state, std::string_view reason) override;
  void start_transport_monitor(const playback::SharedState& state, const playback::MonitorStart& start) override;
  void start_exclusive_evidence_monitor(const playback::SharedState& state, std::string_view renderer_id,
                                        std::uint32_t duration_secs) override;
  void arm_transport_monitor_for_renderer(const playback::SharedState& state, const renderer::Renderer& renderer,
                                          std::uint32_t duration_secs, std::string_view reason) override;
  void clear_track_end_session(const playback::SharedState& state, std::string_view renderer_id) override;

 private:
  TransportAreas& areas_;
};

}  // namespace corvane::transport
