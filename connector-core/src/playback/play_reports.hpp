#pragma once
// What the play road reports: field reports of each play and the play sequence's diagnostics.
//
// Thread contract for every member: called on the thread running the play (a command body or
// a blocking-pool worker), never with the state lock held. A member may take the state lock
// itself and may block.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "model/renderer.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::proxy {
class NetworkSessionWatches;
}

namespace corvane::playback {

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;

// Field reports: the renderer, whether the play worked, the error or note.
class FieldReports {
 public:
  virtual ~FieldReports() = default;

  virtual void send_field_report(const SharedState& state, const renderer::Renderer& renderer, bool success,
                                 std::optional<std::string> note) = 0;
  virtual void flush_listening_field_report_for(const SharedState& state, std::string_view renderer_id) = 0;
};

// Diagnostics of the play sequence.
class PlayDiagnostics {
 public:
  virtual ~PlayDiagnostics() = default;

  // Whether the proxy failed to convert the stream behind the URL, by `watches`, the record the
  // proxy keeps of its network sessions.
  virtual bool network_session_transcode_failed(const proxy::NetworkSessionWatches& watches,
                                                std::string_view stream_url) = 0;
  // A diagnostics snapshot for the trigger, with no device.
  virtual void schedule_incident_snapshot(std::string_view trigger) = 0;
};

}  // namespace corvane::playback
