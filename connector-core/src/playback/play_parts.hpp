#pragma once
// Parts of the play road answered by the connector's own modules: the endpoint probes, the
// play-time share remount and the play sequence's diagnostics.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "playback/playback_areas.hpp"

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::incident_reports {
class IncidentOutbox;
}

namespace corvane::playback {

// The unicast rescue of a dual-stack device and the UPnP port probe, with the state's RAAT
// code-signing records.
class RendererEndpointProbes final : public EndpointProbes {
 public:
  bool rediscovery_probe(const SharedState& state, const std::string& ip) override;
  std::optional<std::pair<std::string, std::string>> probe_upnp_ports(
      const std::string& ip, const std::vector<std::uint16_t>& ports) override;
};

// Wakes and remounts a file's share under the gates of the library's engine handle.
class LibraryShareRemount final : public ShareRemount {
 public:
  explicit LibraryShareRemount(std::shared_ptr<local_core_adapter::LocalCoreHandle> core);

  bool attempt_play_time_remount_for_file(std::string_view path) override;

 private:
  const std::shared_ptr<local_core_adapter::LocalCoreHandle> core_;
};

// Snapshots go to the incident outbox; a failed conversion is the one the proxy recorded.
class IncidentPlayDiagnostics final : public PlayDiagnostics {
 public:
  explicit IncidentPlayDiagnostics(std::shared_ptr<incident_reports::IncidentOutbox> incidents);

  bool network_session_transcode_failed(const proxy::NetworkSessionWatches& watches,
                                        std::string_view stream_url) override;
  void schedule_incident_snapshot(std::string_view trigger) override;

 private:
  const std::shared_ptr<incident_reports::IncidentOutbox> incidents_;
};

}  // namespace corvane::playback
