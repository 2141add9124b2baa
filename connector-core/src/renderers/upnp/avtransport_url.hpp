#pragma once
// From a renderer id to the URL of its AVTransport control endpoint, and AVTransport actions
// sent through it. A usable URL in the registry is used as it is; renderers that are never
// driven over UPnP SOAP (BluOS, local outputs, OpenHome playlists) are refused at once; any
// other renderer gets up to two re-resolves (description refresh, on-demand probe, device
// guidance). Only a connection-level failure (wrong URL, device moved) is worth a refresh of
// the URL; a fault the device reported passes through untouched. Blocking: callers run these
// on the blocking pool. No lock is held across a network wait or a sleep.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "state/device_guidance.hpp"
#include "model/renderer.hpp"
#include "renderers/upnp/renderer_clients.hpp"
#include "upnp/avtransport_client.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::control_url {

using AppStateLock = app_state_lock::AppStateLock;

inline constexpr std::uint64_t kRaatUpgradeWaitMs = 3000;
inline constexpr std::uint64_t kRaatUpgradePollMs = 250;
// What a guided probe answers instead of a URL when the device is a BluOS player.
inline constexpr std::string_view kBluesoundSentinel = "__bluesound__";

// The network steps of a re-resolve, which the program around the resolver runs: the
// description refresh, the on-demand probe, the cloud guidance and the guided probe. The play
// listener of the program's state is its one; a step that finds nothing leaves the record as
// it was, so the next step runs.
//
// Thread contract for every member: called on the resolver's caller thread (a command body or a
// blocking-pool worker), with no state lock held. A member may take the state lock itself and
// may block on the network.
class ControlUrlNetwork {
 public:
  virtual ~ControlUrlNetwork() = default;

  // Re-reads the device description at the renderer's location; the answer is not used.
  virtual void refresh_renderer_control_urls_from_location(const std::shared_ptr<AppStateLock>& state,
                                                           const std::string& renderer_id) = 0;
  // Probes an address for a UPnP face, the port hints first, and upgrades the registry record
  // when one answers.
  virtual void probe_upnp_for_sood_device_ondemand(const std::shared_ptr<AppStateLock>& state,
                                                   const std::string& renderer_id, const std::string& ip,
                                                   const std::vector<std::uint16_t>& hint_ports) = 0;
  virtual std::optional<intelligence::IntelligenceGuidance> query_intelligence(
      const renderer::Renderer& renderer, const intelligence::IntelligenceCache& cache) = 0;
  virtual void apply_guidance_to_renderer(renderer::Renderer& renderer,
                                          const intelligence::IntelligenceGuidance& guidance) = 0;
  // (AVTransport control URL, OpenHome playlist URL), each possibly empty.
  virtual std::pair<std::string, std::string> guided_probe(const std::string& ip,
                                                           const intelligence::IntelligenceGuidance& guidance,
                                                           const std::vector<std::uint16_t>& hint_ports) = 0;
};

// For a process (or a test) that runs none of the steps: each finds nothing.
class NoControlUrlNetwork : public ControlUrlNetwork {
 public:
  void refresh_renderer_control_urls_from_location(const std::shared_ptr<AppStateLock>&, const std::string&) override {}
  void probe_upnp_for_sood_device_ondemand(const std::shared_ptr<AppStateLock>&, const std::string&, const std::string&,
                                           const std::vector<std::uint16_t>&) override {}
  std::optional<intelligence::IntelligenceGuidance> query_intelligence(const renderer::Renderer&,
                                                                      const intelligence::IntelligenceCache&) override {
    return std::nullopt;
  }
  void apply_guidance_to_renderer(renderer::Renderer&, const intelligence::IntelligenceGuidance&) override {}
  std::pair<std::string, std::string> guided_probe(const std::string&, const intelligence::IntelligenceGuidance&,
                                                   const std::vector<std::uint16_t>&) override {
    return {};
  }
};

// The outside steps of the re-resolve and the wire, each replacing the network's own step
// where a caller (a test, a play with its own wire) sets it.
struct ControlUrlServices {
  // Re-reads the device description at the renderer's location; the answer is not used.
  std::function<void(const std::string& id)> refresh_renderer_control_urls_from_location;
  // Probes the device at the IP for a UPnP face, the port hints first.
  std::function<void(const std::string& ip, const std::string& id, const std::vector<std::uint16_t>& port_hints)>
      probe_upnp_for_sood_device_ondemand;
  std::function<std::optional<intelligence::IntelligenceGuidance>(const renderer::Renderer& renderer,
                                                                 const intelligence::IntelligenceCache& cache)>
      query_intelligence;
  std::function<void(renderer::Renderer& renderer, const intelligence::IntelligenceGuidance& guidance)>
      apply_guidance_to_renderer;
  // Gives (control URL, OpenHome playlist URL), each possibly empty.
  std::function<std::pair<std::string, std::string>(const std::string& ip,
                                                    const intelligence::IntelligenceGuidance& guidance,
                                                    const std::vector<std::uint16_t>& port_hints)>
      guided_probe;
  // One AVTransport action, for a road of the caller's own (a fake). Unset: the resolver's own
  // AVTransport client at the renderer's control URL, its requests ended by `cancellation`.
  std::function<Result<std::string>(const std::string& control_url, std::string_view action,
                                    std::string_view argument_xml)>
      send_action;
  std::shared_ptr<CancellationToken> cancellation;
  // Default: the monotonic clock and a thread sleep.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Copies of the record's fields at one moment, and whether they give a playback path.
struct AvtSnapshot {
  std::string id;
  std::string control_url;
  std::string openhome_playlist_url;
  std::string ip;
  std::string transport_type;
  std::string name;
  bool has_usable_path = false;
};

// True for failures where the URL itself is in doubt: refused, reset, timed out, DNS, a bad
// URL, the HTTP client not built. ASCII case is ignored.
bool is_connect_level_soap_failure(std::string_view failure);

// A RAAT renderer: id beginning "raat-" or transport type "raat".
bool is_raat_renderer(std::string_view id, std::string_view transport_type);

class ControlUrlResolver {
 public:
  // The network steps `services` leaves unset are `network`'s, which outlives the resolver and
  // its copies (the state's play road does: the resolver holds the state).
  ControlUrlResolver(std::shared_ptr<AppStateLock> state, ControlUrlNetwork& network, ControlUrlServices services = {});

  // Sends the action; after a connection-level failure refreshes the URL from the device
  // description once and sends once more.
  Result<std::string> soap_avt_action(const std::string& id, std::string_view action,
                                      std::string_view argument_xml) const;
  // The renderer's AVTransport, every action sent as soap_avt_action sends it (the client holds
  // this resolver, so the retry after a moved renderer is the client's own).
  upnp::AvTransportClient avtransport(const std::string& id) const;
  Result<std::string> ensure_renderer_avt_url(const std::string& id) const;
  Result<AvtSnapshot> renderer_avt_snapshot(const std::string& id) const;
  // The stored control URL, possibly empty, whether usable or not.
  Result<std::string> read_renderer_avt_url(const std::string& id) const;
  // Tries to give the renderer stored under exactly `id` a playback URL; changes the
  // registry as it goes. RAAT renderers are given up to `raat_wait_ms` for an upgrade that
  // runs elsewhere to land.
  void resolve_renderer_control_url(const std::string& id, std::uint64_t raat_wait_ms) const;

 private:
  bool has_playback_url(const std::string& id) const;
  std::vector<std::uint16_t> port_hints(const std::string& id) const;
  void apply_device_guidance(const std::string& id, const std::string& ip, const std::string& name,
                             const std::vector<std::uint16_t>& hints) const;

  Result<std::string> send_at(const std::string& id, const std::string& control_url, std::string_view action,
                              std::string_view argument_xml) const;

  std::shared_ptr<AppStateLock> state_;
  ControlUrlServices services_;
  // The program's clients of its renderers: each renderer's AVTransport is built once for its
  // control URL and built afresh once the URL changes.
  std::shared_ptr<renderer_clients::RendererClientsTable> clients_;
};

}  // namespace corvane::control_url
