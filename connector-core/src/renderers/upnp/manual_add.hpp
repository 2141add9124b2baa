#pragma once
// Adding a renderer the user names by address: every way the system knows to reach a renderer
// at one address, tried in turn (unicast SOOD, unicast M-SEARCH, the fixed description URLs,
// the known RAAT ports). The first that yields a device registers it, pins the address and
// sends the renderer list. Blocking: runs on the command's own thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "discovery/renderer_probes.hpp"
#include "upnp/unicast_msearch.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}
namespace corvane::events {
class CorvaneEventEmitter;
}

namespace corvane::upnp {

inline constexpr std::array<std::uint16_t, 11> kManualRaatProbePorts = {50505, 38400, 9100,  9101,  9102, 9200,
                                                                        34853, 38945, 43397, 42241, 35997};

struct ManualAddOptions {
  RendererProbes services;
  std::chrono::milliseconds sood_window{3000};
  UnicastSearchTiming search;
  std::vector<std::uint16_t> raat_ports{kManualRaatProbePorts.begin(), kManualRaatProbePorts.end()};
  std::chrono::milliseconds raat_connect_limit{500};
  // Where the pinned-address file lives; the state's per-device folder when absent.
  std::optional<std::filesystem::path> pinned_directory;
};

// The registered device's name, or "No device found at {}. Verify the IP address and ensure
// the device is powered on.". Only a dotted IPv4 literal is probed ("Invalid IP address: {}"
// otherwise): the text becomes a URL host, a socket address and a pinned entry.
Result<std::string> probe_device_ip(const std::shared_ptr<events::CorvaneEventEmitter>& emitter,
                                    const std::shared_ptr<app_state_lock::AppStateLock>& state,
                                    const std::string& address, const ManualAddOptions& options);

// One description-URL attempt ("http://address:port/path", 2 s), registering on success.
std::optional<std::string> try_manual_descriptor_url(const std::string& address, std::string_view path,
                                                     std::uint16_t port,
                                                     const std::shared_ptr<app_state_lock::AppStateLock>& state,
                                                     const std::shared_ptr<events::CorvaneEventEmitter>& emitter,
                                                     const ManualAddOptions& options);

}  // namespace corvane::upnp
