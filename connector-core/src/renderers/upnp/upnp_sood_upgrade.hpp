#pragma once
// The retry of the UPnP upgrade for renderers seen by SOOD that still lack their UPnP side,
// after every standard maintenance cycle: the device is asked where its description is by
// unicast M-SEARCH (two passes), with the descriptor-candidate probe as the fallback, and each
// attempt and result is reported as a diagnostic beacon.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/background_tasks.hpp"
#include "renderers/upnp/sood_upnp_probe.hpp"
#include "upnp/unicast_msearch.hpp"

namespace corvane::upnp_sood_upgrade {

using Candidate = std::pair<std::string, std::string>;  // (registry key, ip)

// Renderers that are not UPnP+RAAT resolved, have an address, and look like RAAT endpoints,
// in the registry's iteration order.
std::vector<Candidate> collect_sood_upnp_upgrade_candidates(
    const std::unordered_map<std::string, renderer::Renderer>& renderers);

struct UpgradeContext {
  upnp::SoodUpnpProbeContext probe;
  upnp::UnicastSearchTiming search;
};

// The candidates whose upgrade task still runs; each task takes its own out when it ends.
struct UpgradesInFlight {
  std::mutex mutex;
  std::set<std::string> keys;  // guarded by mutex
};

// One task of `tasks` per candidate. A candidate whose task from an earlier cycle still runs
// (by `in_flight`) is left to it: a task lasts up to half a minute against a silent device,
// longer than the gap between cycles, and repeats would pile up.
void spawn_maintenance_sood_upnp_upgrades(runtime::BackgroundTasks& tasks,
                                          const std::shared_ptr<UpgradesInFlight>& in_flight,
                                          const UpgradeContext& context);

// The body of one task: attempt beacon, the M-SEARCH road, the descriptor probe when that
// found nothing, result beacon. Blocking.
void maintenance_sood_upnp_upgrade_one(const UpgradeContext& context, const std::string& key,
                                       const std::string& address);

// True when the renderer at the address is UPnP-resolved and the search stopped.
bool try_msearch_upgrade_for_sood_renderer(const UpgradeContext& context, const std::string& key,
                                           const std::string& address);

// The key of the first renderer whose ip is `address`, when that one is UPnP-resolved.
std::optional<std::string> sood_upgrade_resolved_at_ip(const upnp::SharedState& state, std::string_view address);

// "[discovery] event=... rid=... ip=... outcome=..." and the "discovery" diagnostic event.
void emit_sood_upnp_upgrade_beacon(std::string_view event, std::string_view rid, std::string_view ip,
                                   std::string_view outcome, std::string_view detail);

}  // namespace corvane::upnp_sood_upgrade
