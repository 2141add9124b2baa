#pragma once
// What the play road asks about where a play comes from and goes to: the endpoint probes,
// the library's gate and source health, and the network shares' remount (the probes wait on
// the network).
//
// Thread contract for every member: called on the thread running the play (a command body or
// a blocking-pool worker), never with the state lock held. A member may take the state lock
// itself and may block.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::playback {

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;

// Endpoint completion beyond the control-URL resolver's steps (ControlUrlNetwork): the unicast
// rescue probe of a dual-stack device, true when a renderer was registered, and the port probe.
class EndpointProbes {
 public:
  virtual ~EndpointProbes() = default;

  virtual bool rediscovery_probe(const SharedState& state, const std::string& ip) = 0;
  virtual std::optional<std::pair<std::string, std::string>> probe_upnp_ports(
      const std::string& ip, const std::vector<std::uint16_t>& ports) = 0;
};

// The library's answers to a play: the boot catalogue's refusals and the health of the file's source.
class LibraryGate {
 public:
  virtual ~LibraryGate() = default;

  // The provisional-catalogue refusal of an action while a boot snapshot is shown.
  virtual std::optional<std::string> provisional_catalog_action_error(std::string_view action) = 0;
  // Refreshes the health of the file's source (blocking).
  virtual void refresh_source_health_for_file(std::string_view path) = 0;
  // The objection of the file's source as a JSON text, or nothing when healthy or unknown.
  virtual std::optional<std::string> check_file_source_health(std::string_view path) = 0;
};

// Wakes and remounts network shares.
class ShareRemount {
 public:
  virtual ~ShareRemount() = default;

  // Wakes and remounts the network share of the file (blocking); true when the remount was verified.
  virtual bool attempt_play_time_remount_for_file(std::string_view path) = 0;
};

}  // namespace corvane::playback
