#include "discovery/direct_probe.hpp"

#include <atomic>

#include <fmt/format.h>

#include "state/app_state_lock.hpp"
#include "common/asio_runtime.hpp"
#include "registry/discovery_zone.hpp"
#include "logging/log_sanitizer.hpp"
#include "logging/logging.hpp"
#include "net/neighbour_table.hpp"
#include "registry/renderer_registry.hpp"
#include "discovery/description_fetch_asio.hpp"
#include "discovery/discovery_cycle.hpp"
#include "discovery/discovery_listener.hpp"
#include "registry/renderer_list.hpp"

namespace corvane::upnp {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kDirectProbeTarget = "corvane_connector_core::upnp";
constexpr auto kStartDelay = std::chrono::seconds(2);
// Each probe mostly waits (up to 800 ms) for a host that is not there; this many sockets wait
// at once, so that a full /24 takes seconds, not minutes, on the I/O threads alone.
constexpr std::size_t kProbesInFlight = 256;

constexpr auto kTurnPoll = std::chrono::milliseconds(250);

// A later run waits for its turn.
class RunTurn {
 public:
  explicit RunTurn(std::shared_ptr<DirectProbeTurn> turn) : turn_(std::move(turn)) {}
  RunTurn(const RunTurn&) = delete;
  RunTurn& operator=(const RunTurn&) = delete;
  // Also when the run's task is dropped at shutdown.
  ~RunTurn() {
    if (held_) turn_->taken.store(false);
  }
  asio::awaitable<void> wait() {
    bool expected = false;
    while (!turn_->taken.compare_exchange_strong(expected, true)) {
      expected = false;
      co_await runtime::sleep_for(kTurnPoll);
    }
    held_ = true;
  }

 private:
  const std::shared_ptr<DirectProbeTurn> turn_;
  bool held_ = false;
};

struct ProbeResult {
  std::optional<renderer::Renderer> renderer;
  std::optional<std::string> failure;
};

asio::awaitable<void> probe_one(runtime::Runtime& rt, std::string url, const DescriptionFetchContext& fetch,
                                ProbeResult& result) {
  try {
    result.renderer = co_await direct_description_probe(rt, url, fetch);
  } catch (const std::exception& error) {
    result.failure = error.what();
  }
}

// The probes that ran, in start order (host by host, candidate by candidate). Each host is
// first asked for its first candidate only; the rest of its candidates follow unless the
// kernel, having asked the link for that host meanwhile, still has no address for it. A quiet
// /24 is mostly hosts that are not there: a host the kernel already asked the link for in
// vain (the cycle's searches, seconds ago, asked every host) costs nothing, a silent host it
// has not asked for costs one socket a run, not eleven, and a host that answers (even one that
// drops the first port's connection) is asked on every candidate as before. Only the probes
// that ran hold a result: a run over a quiet /24 keeps a dozen, not 253 times eleven.
asio::awaitable<std::vector<ProbeResult>> run_probes(runtime::Runtime& rt, const std::vector<std::string>& hosts,
                                                     const DescriptionFetchContext& fetch,
                                                     neighbour_table::AbsentHosts& absent_hosts) {
  const auto candidates = direct_probe_candidates();
  if (candidates.empty()) co_return std::vector<ProbeResult>{};
  const auto url_of = [&](std::size_t host, std::size_t candidate) {
    return fmt::format("http://{}:{}{}", hosts[host], candidates[candidate].port, candidates[candidate].path);
  };
  const auto absent_before = absent_hosts.read();
  std::vector<std::size_t> asked;
  for (std::size_t host = 0; host < hosts.size(); ++host) {
    if (!absent_before.contains(hosts[host])) asked.push_back(host);
  }
  std::vector<ProbeResult> firsts(asked.size());
  co_await runtime::for_each_bounded(asked.size(), kProbesInFlight, [&](std::size_t i) {
    return probe_one(rt, url_of(asked[i], 0), fetch, firsts[i]);
  });

  const auto absent = absent_hosts.read();
  // (position in `asked`, candidate)
  std::vector<std::pair<std::size_t, std::size_t>> rest;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    if (absent.contains(hosts[asked[i]])) continue;
    for (std::size_t candidate = 1; candidate < candidates.size(); ++candidate) rest.emplace_back(i, candidate);
  }
  std::vector<ProbeResult> others(rest.size());
  co_await runtime::for_each_bounded(rest.size(), kProbesInFlight, [&](std::size_t j) {
    return probe_one(rt, url_of(asked[rest[j].first], rest[j].second), fetch, others[j]);
  });

  std::vector<ProbeResult> results;
  results.reserve(firsts.size() + others.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    results.push_back(std::move(firsts[i]));
    for (; next < rest.size() && rest[next].first == i; ++next) results.push_back(std::move(others[next]));
  }
  co_return results;
}

enum class Admission { AlreadyRegistered, Admitted };

Admission check_and_name(app_state_lock::AppStateLock& state, renderer::Renderer& found) {
  auto locked = state.lock();
  if (!locked) return Admission::AlreadyRegistered;
  auto& inner = *locked.value();
  if (inner.renderers.contains(found.id)) return Admission::AlreadyRegistered;
  if (const auto custom = inner.custom_names.find(found.id); custom != inner.custom_names.end()) {
    found.custom_name = custom->second;
  }
  return Admission::Admitted;
}

bool insert_unless_present(app_state_lock::AppStateLock& state, const renderer::Renderer& found) {
  auto locked = state.lock();
  if (!locked) return false;
  auto& renderers = locked.value()->renderers;
  if (renderers.contains(found.id) || !renderer_registry::admits_renderer(renderers, found.id)) return false;
  renderers.emplace(found.id, found);
  return true;
}

// Every unregistered host of the local /24; nothing without a local address.
std::optional<std::vector<std::string>> probe_hosts(const DiscoveryContext& context) {
  const auto local = network_interfaces::local_ipv4_via_default_route();
  if (!local) {
    CORVANE_LOG_INFO(kDirectProbeTarget, "Direct probe: could not determine local IP \u2014 skipping");
    return std::nullopt;
  }
  std::unordered_set<std::string> registered;
  if (auto locked = context.state->lock(); locked) {
    for (const auto& [id, r] : locked.value()->renderers) registered.insert(r.ip);
  }
  return direct_probe_hosts(*local, registered);
}

void register_found(const DiscoveryContext& context, std::vector<ProbeResult>& results) {
  std::uint32_t added = 0;
  for (auto& result : results) {
    if (result.failure) {
      CORVANE_LOG_DEBUG(kDirectProbeTarget, "Direct probe task panicked: {}", *result.failure);
      continue;
    }
    if (!result.renderer) continue;
    renderer::Renderer& found = *result.renderer;
    if (check_and_name(*context.state, found) == Admission::AlreadyRegistered) continue;
    CORVANE_LOG_INFO(kDirectProbeTarget, "Direct probe found: {} at {} (UDN={}, mfr={})",
                     log_sanitizer::escape_control_bytes(found.name), found.ip,
                     log_sanitizer::escape_control_bytes(found.id), log_sanitizer::escape_control_bytes(found.manufacturer));
    discovery_zone::dedup_and_rebind_zone(context.state, found);
    if (!insert_unless_present(*context.state, found)) continue;
    renderer_registry::after_renderer_inserted(context.state, found.id);
    emit_renderer_list(context.emitter, context.state);
    ++added;
    if (!found.fixed_volume) context.listener->start_renderer_volume_monitor(context.emitter, context.state, found);
  }
  if (added >= 1) {
    CORVANE_LOG_INFO(kDirectProbeTarget, "Direct probe complete: {} new devices found", added);
  } else {
    CORVANE_LOG_INFO(kDirectProbeTarget, "Direct probe complete: no new devices found");
  }
}

asio::awaitable<void> direct_probe_run(DiscoveryContext context,
                                       discovery_rejection_log::SharedRejectionSummary summary) {
  co_await runtime::sleep_for(kStartDelay);
  RunTurn turn(context.direct_probe_turn);
  co_await turn.wait();
  const auto hosts = probe_hosts(context);
  if (!hosts) co_return;
  const auto fetch = description_fetch_context(context, summary);
  auto results = co_await run_probes(*context.runtime, *hosts, fetch, neighbour_table::absent_hosts_of(*context.state));
  register_found(context, results);
}

}  // namespace

std::vector<discovery_probes::DescriptorProbe> direct_probe_candidates() {
  std::vector<discovery_probes::DescriptorProbe> kept;
  for (const auto& probe : discovery_probes::descriptor_probes({})) {
    if (probe.path == "/description.xml" || probe.path == "/xml/device_description.xml") kept.push_back(probe);
  }
  return kept;
}

std::vector<std::string> direct_probe_hosts(const network_interfaces::Ipv4Address& local,
                                            const std::unordered_set<std::string>& registered_ips) {
  std::vector<std::string> hosts;
  for (int h = 1; h <= 254; ++h) {
    network_interfaces::Ipv4Address host = local;
    host.octets[3] = static_cast<std::uint8_t>(h);
    if (host == local) continue;
    std::string text = host.to_string();
    if (registered_ips.contains(text)) continue;
    hosts.push_back(std::move(text));
  }
  return hosts;
}

void start_direct_description_probe(const DiscoveryContext& context,
                                    discovery_rejection_log::SharedRejectionSummary summary) {
#pragma GCC diagnostic push
// GCC 12 pairs Asio's aligned coroutine-frame allocation with the wrong delete once inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
  // The coroutine keeps its own copies of both arguments.
  runtime::spawn(*context.runtime, "direct-description-probe", direct_probe_run(context, std::move(summary)));
#pragma GCC diagnostic pop
}

}  // namespace corvane::upnp
