#pragma once
// What the play road tells the areas that follow a renderer after a play: its transport
// monitors and its track advance.
//
// Thread contract for every member: called on the thread running the play (a command body or
// a blocking-pool worker), never with the state lock held. A member may take the state lock
// itself and may block.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "model/renderer.hpp"
#include "playback/playback_strategy.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::playback {

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;

struct MonitorStart {
  std::string renderer_id;
  std::string control_url;
  std::uint32_t duration_secs = 0;
  bool timer_mode = false;
  bool setnext_gapless = false;
};

// The transport monitors that watch a renderer after a play.
class TransportMonitors {
 public:
  virtual ~TransportMonitors() = default;

  virtual void abort_all_transport_monitors(const SharedState& state, std::string_view reason) = 0;
  virtual void start_transport_monitor(const SharedState& state, const MonitorStart& start) = 0;
  virtual void start_exclusive_evidence_monitor(const SharedState& state, std::string_view renderer_id,
                                                std::uint32_t duration_secs) = 0;
  // The local-file road: replaces every monitor by one for this renderer.
  virtual void arm_transport_monitor_for_renderer(const SharedState& state, const renderer::Renderer& renderer,
                                                  std::uint32_t duration_secs, std::string_view reason) = 0;
  virtual void clear_track_end_session(const SharedState& state, std::string_view renderer_id) = 0;
};

// Track advance: the last session's recorder and plain-advance confirmation.
class PlayAdvance {
 public:
  virtual ~PlayAdvance() = default;

  virtual void note_last_playback_session(std::string_view id, std::string_view name, std::string_view type) = 0;
  virtual bool take_plain_advance_pending(const SharedState& state, std::string_view renderer_id) = 0;
  virtual void spawn_plain_advance_confirm(const SharedState& state, std::string_view renderer_id,
                                           std::optional<std::string> control_url,
                                           const playback_strategy::TrackParams& track) = 0;
};

}  // namespace corvane::playback
