#include "discovery/direct_probe.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "state/app_state_lock.hpp"
#include "common/asio_runtime.hpp"
#include "registry/discovery_zone.hpp"
#include "logging/logging.hpp"
#include "registry/renderer_registry.hpp"
#include "discovery/description_fetch.hpp"
#include "discovery/discovery_cycle.hpp"
#include "discovery/discovery_hooks.hpp"
#include "registry/renderer_list.hpp"

namespace corvane::upnp {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "corvane_connector_core::upnp";
constexpr auto kStartDelay = std::chrono::seconds(2);
// Each probe mostly waits (up to 800 ms) for a host that is not there; this many wait at once
// so that a full /24 takes seconds, not minutes, without a thread per candidate.
constexpr std::size_t kProbesInFlight = 128;

struct ProbeResult {
  std::optional<renderer::Renderer> renderer;
  std::optional<std::string> failure;
};

std::vector<ProbeResult> run_probes(const std::vector<std::string>& urls, const DescriptionFetchContext& fetch) {
  std::vector<ProbeResult> results(urls.size());
  asio::thread_pool pool(std::min(kProbesInFlight, std::max<std::size_t>(urls.size(), 1)));
  for (std::size_t i = 0; i < urls.size(); ++i) {
    asio::post(pool, [&results, &urls, &fetch, i] {
      try {
        results[i].renderer = direct_description_probe(urls[i], fetch);
      } catch (const std::exception& error) {
        results[i].failure = error.what();
      } catch (...) {
        results[i].failure = "unknown failure";
      }
    });
  }
  pool.join();
  return results;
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

asio::awaitable<void> direct_probe_run(DiscoveryContext context,
                                       discovery_rejection_log::SharedRejectionSummary summary) {
  co_await runtime::sleep_for(kStartDelay);
  const auto local = network_interfaces::local_ipv4_via_default_route();
  if (!local) {
    CORVANE_LOG_INFO(kTarget, "Direct probe: could not determine local IP \u2014 skipping");
    co_return;
  }
  const auto candidates = direct_probe_candidates();
  std::unordered_set<std::string> registered;
  if (auto locked = context.state->lock(); locked) {
    for (const auto& [id, r] : locked.value()->renderers) registered.insert(r.ip);
  }
  std::vector<std::string> urls;
  for (const auto& host : direct_probe_hosts(*local, registered)) {
    for (const auto& candidate : candidates) urls.push_back(fmt::format("http://{}:{}{}", host, candidate.port, candidate.path));
  }

  DescriptionFetchContext fetch;
  fetch.state = context.state;
  fetch.services = context.services;
  fetch.rejections = [summary](std::string_view message, std::string_view location) {
    discovery_rejection_log::record_renderer_rejection(
        summary, discovery_rejection_log::classify_renderer_rejection(message), location);
  };
  auto results = co_await runtime::spawn_blocking(*context.runtime, [&urls, &fetch] { return run_probes(urls, fetch); });

  std::uint32_t added = 0;
  for (auto& result : results) {
    if (result.failure) {
      CORVANE_LOG_DEBUG(kTarget, "Direct probe task panicked: {}", *result.failure);
      continue;
    }
    if (!result.renderer) continue;
    renderer::Renderer& found = *result.renderer;
    if (check_and_name(*context.state, found) == Admission::AlreadyRegistered) continue;
    CORVANE_LOG_INFO(kTarget, "Direct probe found: {} at {} (UDN={}, mfr={})", found.name, found.ip, found.id,
                     found.manufacturer);
    discovery_zone::dedup_and_rebind_zone(context.state, found);
    if (!insert_unless_present(*context.state, found)) continue;
    renderer_registry::after_renderer_inserted(context.state, found.id);
    emit_renderer_list(context.emitter, context.state);
    ++added;
    if (!found.fixed_volume) start_renderer_volume_monitor(context, found);
  }
  if (added >= 1) {
    CORVANE_LOG_INFO(kTarget, "Direct probe complete: {} new devices found", added);
  } else {
    CORVANE_LOG_INFO(kTarget, "Direct probe complete: no new devices found");
  }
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
  runtime::spawn(*context.runtime, "direct-description-probe",
                 [context, summary = std::move(summary)]() { return direct_probe_run(context, summary); });
#pragma GCC diagnostic pop
}

}  // namespace corvane::upnp
