#pragma once
// BluOS players found by a sweep of the local /24 on port 11000, on a timer of their own, and
// removed after three failed health checks in a row.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "discovery/discovery_listener.hpp"
#include "renderers/bluos/bluos_text.hpp"
#include "model/renderer.hpp"

namespace corvane::runtime {
class Runtime;
}
namespace corvane::app_state_lock {
class AppStateLock;
}
namespace corvane::events {
class CorvaneEventEmitter;
}

namespace corvane::bluesound {

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;
using SharedEmitter = std::shared_ptr<events::CorvaneEventEmitter>;
// Starts the volume monitor of a player a sweep found; never null.
using SharedDiscoveryListener = std::shared_ptr<upnp::DiscoveryListener>;

inline constexpr std::uint8_t kHealthFailureThreshold = 3;

struct DiscoveryTiming {
  std::vector<std::chrono::milliseconds> aggressive_delays{std::chrono::seconds(1), std::chrono::seconds(3),
                                                           std::chrono::seconds(5)};
  std::chrono::milliseconds period{std::chrono::seconds(30)};
  std::uint32_t health_check_divisor = 5;
  // Hosts asked at once by a sweep; every probe waits on the I/O context, none holds a thread.
  std::size_t concurrent_probes = 64;
  // How long one request of a sweep or of a health check may take.
  std::chrono::milliseconds probe_limit{std::chrono::seconds(2)};
};

// Consecutive failed health checks per renderer id, kept beside the renderer records so that
// no record field (and so nothing the web view shows) carries them.
class HealthFailures {
 public:
  std::uint8_t record_failure(const std::string& id);
  void clear(const std::string& id);
  std::uint8_t count(const std::string& id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::uint8_t> counts_;  // guarded by mutex_
};

// "bluesound-" and the address with dots as dashes.
std::string bluos_renderer_id(std::string_view ip);
renderer::Renderer build_bluos_renderer(const std::string& ip, const BluOsIdentity& identity);

// Starts the loop as a task of `runtime`; it runs for the life of the process.
void start_discovery_loop(const std::shared_ptr<runtime::Runtime>& runtime, const SharedState& state,
                          const SharedEmitter& emitter, const SharedDiscoveryListener& listener,
                          DiscoveryTiming timing = {});

// One sweep and one health-check pass, run to completion on the calling thread; for the manual
// add and tests. `failures` may be shared across passes. Only the timing's probe count and
// limit apply.
void probe_new_devices_blocking(runtime::Runtime& runtime, const SharedState& state, const SharedEmitter& emitter,
                                const SharedDiscoveryListener& listener, const DiscoveryTiming& timing = {});
void health_check_known_devices_blocking(runtime::Runtime& runtime, const SharedState& state,
                                         const SharedEmitter& emitter, HealthFailures& failures,
                                         const DiscoveryTiming& timing = {});

}  // namespace corvane::bluesound
