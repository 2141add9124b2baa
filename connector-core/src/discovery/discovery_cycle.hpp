#pragma once
// Renderer discovery on the local network: the start-up that opens the permanent listeners
// and runs the discovery cycles for the life of the process, and one cycle (M-SEARCH,
// collection of LOCATIONs, description fetches, registration, follow-up probes).

#include <atomic>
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
#include "discovery/description_fetch.hpp"
#include "discovery/discovery_listener.hpp"
#include "discovery/discovery_rejection_log.hpp"
#include "discovery/renderer_probes.hpp"

namespace corvane::runtime {
class Runtime;
}
namespace corvane::app_state_lock {
class AppStateLock;
}
namespace corvane::events {
class CorvaneEventEmitter;
}

namespace corvane::upnp {

class NotifyLocationQueue;
// The persistent SOOD socket (port 9003, no group); defined on the Asio side.
struct SoodSocket;

enum class DiscoveryScanProfile { Standard, Aggressive };

// "Standard" / "Aggressive".
std::string_view profile_name(DiscoveryScanProfile profile);
// "standard" / "aggressive".
std::string_view profile_label(DiscoveryScanProfile profile);
// Aggressive while the registry is empty.
DiscoveryScanProfile choose_profile(std::uint64_t renderer_count);

struct DiscoveryTiming {
  std::vector<std::chrono::milliseconds> burst_delays{std::chrono::seconds(0), std::chrono::seconds(1),
                                                      std::chrono::seconds(2), std::chrono::seconds(3)};
  std::chrono::milliseconds maintenance_interval{std::chrono::seconds(30)};
  // How long the SSDP search listens for answers.
  std::chrono::milliseconds collection_window{std::chrono::seconds(3)};
  // How long the SOOD scan's passes, its query of addresses off the subnet and the SOOD query
  // of an address added by hand listen for answers.
  std::chrono::milliseconds sood_window{std::chrono::seconds(3)};
  // How long the unicast search of a pinned address, or of one added by hand, listens.
  std::chrono::milliseconds unicast_search_window{std::chrono::seconds(3)};
  // Where the M-SEARCH requests go; the SSDP group unless a test points them elsewhere.
  std::string multicast_address = "239.255.255.250";
};

// The product's timing, each listening window overridden by the environment's discovery
// listening window when it gives one.
DiscoveryTiming discovery_timing_with_overrides();

// A discovery lets one direct probe run ask the subnet at a time: the burst's cycles start theirs
// seconds apart, and runs side by side would only ask the same hosts again with more sockets.
struct DirectProbeTurn {
  std::atomic<bool> taken{false};
};

// What discovery runs with. The emitter and state are the application's; the probes are the
// ones the program registered, which the description fetch asks.
struct DiscoveryContext {
  std::shared_ptr<runtime::Runtime> runtime;
  std::shared_ptr<events::CorvaneEventEmitter> emitter;
  std::shared_ptr<app_state_lock::AppStateLock> state;
  // Never null: no_discovery_listener() for a process without the areas above discovery.
  std::shared_ptr<DiscoveryListener> listener;
  RendererProbes services;
  DiscoveryTiming timing;
  // Taken by the direct probe run asking the subnet; shared by the copies of one context.
  std::shared_ptr<DirectProbeTurn> direct_probe_turn = std::make_shared<DirectProbeTurn>();
};

// (unique locations collected, whether the registry held a renderer at the end).
using CycleOutcome = std::pair<std::size_t, bool>;

// Starts the discovery start-up as a task of the context's runtime; it never ends.
void discovery_loop(const DiscoveryContext& context);

// One cycle as a task; `on_done` gets the outcome or the M-SEARCH socket's error. The
// warm-network command runs this with its own emitter.
void run_discovery(const DiscoveryContext& context, std::shared_ptr<NotifyLocationQueue> notify_queue,
                   std::shared_ptr<SoodSocket> sood_socket, DiscoveryScanProfile profile,
                   std::optional<std::uint32_t> maintenance_cycle,
                   std::function<void(Result<CycleOutcome>)> on_done);

// What a cycle's description fetches run with: the context's state and services, their
// rejections recorded in the cycle's summary.
DescriptionFetchContext description_fetch_context(const DiscoveryContext& context,
                                                  const discovery_rejection_log::SharedRejectionSummary& summary);

// "Name (ip)" for the status event and the completion line.
std::string renderer_summary_text(std::string_view name, std::string_view ip);

}  // namespace corvane::upnp
