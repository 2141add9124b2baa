#include "renderers/bluos/bluos_discovery.hpp"

#include <future>

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/asio_runtime.hpp"
#include "discovery/discovery_cycle.hpp"
#include "discovery/discovery_listener.hpp"
#include "ipc/events.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/log_sanitizer.hpp"
#include "logging/logging.hpp"
#include "net/neighbour_table.hpp"
#include "net/network_interfaces.hpp"
#include "renderers/bluos/bluos_client_asio.hpp"
#include "state/app_state_lock.hpp"
#include "model/renderer_profile.hpp"

// GCC 12 pairs Asio's aligned coroutine-frame allocation with the wrong delete once one
// coroutine is inlined into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::bluesound {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kBluosDiscoveryTarget = "corvane_connector_core::bluesound";
asio::awaitable<std::optional<renderer::Renderer>> probe_bluos_device(std::string ip, std::chrono::milliseconds limit) {
  auto status = co_await bluos_get(ip, "/Status", limit);
  if (!status || status->status < 200 || status->status >= 300 || !looks_like_bluos(status->body)) {
    co_return std::nullopt;
  }
  const auto identity = co_await fetch_device_identity(ip, limit);
  auto found = build_bluos_renderer(ip, identity);
  CORVANE_LOG_DEBUG(kBluosDiscoveryTarget, "[BluOS] probe {} \u2192 name='{}' model='{}' brand='{}'", ip, log_sanitizer::escape_control_bytes(found.name),
                    log_sanitizer::escape_control_bytes(found.model), log_sanitizer::escape_control_bytes(found.manufacturer));
  co_return found;
}

std::vector<renderer::Renderer> all_renderers(const state::AppStateInner& inner) {
  std::vector<renderer::Renderer> list;
  list.reserve(inner.renderers.size());
  for (const auto& [id, r] : inner.renderers) list.push_back(r);
  return list;
}

asio::awaitable<void> probe_new_devices(runtime::Runtime& runtime, SharedState state, SharedEmitter emitter,
                                        SharedDiscoveryListener listener, std::size_t concurrent_probes,
                                        std::chrono::milliseconds limit) {
  const auto local = co_await runtime::spawn_blocking(
      runtime, [] { return network_interfaces::local_ipv4_via_default_route(); });
  if (!local) {
    CORVANE_LOG_WARN(kBluosDiscoveryTarget, "[BluOS] Could not determine local IP \u2014 skipping probe");
    co_return;
  }
  // A host the kernel asked the link for in vain (discovery asks every host each cycle) could
  // answer nothing.
  const auto absent = neighbour_table::absent_hosts_of(*state).read();
  std::vector<std::string> hosts;
  {
    auto locked = state->lock();
    if (!locked) co_return;
    for (int h = 1; h <= 254; ++h) {
      const auto ip = fmt::format("{}.{}.{}.{}", local->octets[0], local->octets[1], local->octets[2], h);
      if (absent.contains(ip)) continue;
      const bool known =
          std::any_of(locked.value()->renderers.begin(), locked.value()->renderers.end(), [&ip](const auto& entry) {
            return entry.second.ip == ip &&
                   renderer::transport_kind_of(entry.second) == renderer::TransportKind::bluesound;
          });
      if (!known) hosts.push_back(ip);
    }
  }
  std::vector<std::optional<renderer::Renderer>> found(hosts.size());
  co_await runtime::for_each_bounded(hosts.size(), concurrent_probes,
                                     [&](std::size_t index) -> asio::awaitable<void> {
                                       found[index] = co_await probe_bluos_device(hosts[index], limit);
                                     });
  for (auto& candidate : found) {
    if (!candidate) continue;
    std::vector<renderer::Renderer> list;
    {
      auto locked = state->lock();
      if (!locked) co_return;
      auto& renderers = locked.value()->renderers;
      if (renderers.contains(candidate->id)) continue;
      CORVANE_LOG_INFO(kBluosDiscoveryTarget, "[BluOS] discovered: {} ({}) at {} [{}]", log_sanitizer::escape_control_bytes(candidate->name), log_sanitizer::escape_control_bytes(candidate->model),
                       candidate->ip, log_sanitizer::escape_control_bytes(candidate->manufacturer));
      const nlohmann::json data = {{"ip", candidate->ip},
                                   {"type", "bluesound"},
                                   {"model", candidate->model},
                                   {"mfr", candidate->manufacturer}};
      diagnostic_log::log_device_if_new(fmt::format("{}@{}", candidate->name, candidate->ip),
                                        fmt::format("BluOS device found: {}", candidate->name), &data);
      renderers.emplace(candidate->id, *candidate);
      list = all_renderers(*locked.value());
    }
    emitter->emit_renderers_updated(list);
    listener->start_renderer_volume_monitor(emitter, state, *candidate);
  }
}

asio::awaitable<void> health_check_known_devices(SharedState state, SharedEmitter emitter,
                                                 std::shared_ptr<HealthFailures> failures,
                                                 std::chrono::milliseconds limit) {
  std::vector<std::pair<std::string, std::string>> players;
  {
    auto locked = state->lock();
    if (!locked) co_return;
    for (const auto& [id, r] : locked.value()->renderers) {
      if (renderer::transport_kind_of(r) == renderer::TransportKind::bluesound) players.emplace_back(id, r.ip);
    }
  }
  std::vector<std::string> removals;
  for (const auto& [id, ip] : players) {
    auto answer = co_await bluos_get(ip, "/SyncStatus", limit);
    const bool healthy = answer && answer->status >= 200 && answer->status < 300;
    auto locked = state->lock();
    if (!locked) co_return;
    const auto found = locked.value()->renderers.find(id);
    if (found == locked.value()->renderers.end()) continue;
    if (healthy) {
      failures->clear(id);
      continue;
    }
    const auto count = failures->record_failure(id);
    if (count < kHealthFailureThreshold) {
      CORVANE_LOG_DEBUG(kBluosDiscoveryTarget, "[BluOS] health check failed for {} ({}/{})", id, count, kHealthFailureThreshold);
      continue;
    }
    CORVANE_LOG_INFO(kBluosDiscoveryTarget, "[BluOS] removing {} at {} after {} failed health checks", log_sanitizer::escape_control_bytes(found->second.name), ip,
                     count);
    diagnostic_log::log("warn", "discovery", fmt::format("Device offline: {}", found->second.name),
                        nlohmann::json{{"ip", ip}, {"reason", fmt::format("{} consecutive health check failures", count)}});
    removals.push_back(id);
  }
  if (removals.empty()) co_return;
  std::vector<renderer::Renderer> list;
  {
    auto locked = state->lock();
    if (!locked) co_return;
    for (const auto& id : removals) {
      locked.value()->renderers.erase(id);
      failures->clear(id);
    }
    list = all_renderers(*locked.value());
  }
  emitter->emit_renderers_updated(list);
}

asio::awaitable<void> discovery_loop(std::shared_ptr<runtime::Runtime> runtime, SharedState state,
                                     SharedEmitter emitter, SharedDiscoveryListener listener, DiscoveryTiming timing) {
  auto failures = std::make_shared<HealthFailures>();
  for (std::size_t i = 0; i < timing.aggressive_delays.size(); ++i) {
    co_await runtime::sleep_for(timing.aggressive_delays[i]);
    CORVANE_LOG_INFO(kBluosDiscoveryTarget, "[BluOS] Aggressive probe {}/{}", i + 1, timing.aggressive_delays.size());
    co_await probe_new_devices(*runtime, state, emitter, listener, timing.concurrent_probes, timing.probe_limit);
  }
  std::uint32_t cycle = 0;
  for (;;) {
    co_await runtime::sleep_for(timing.period);
    ++cycle;
    if (timing.health_check_divisor != 0 && cycle % timing.health_check_divisor == 0) {
      CORVANE_LOG_DEBUG(kBluosDiscoveryTarget, "[BluOS] Health check cycle {}", cycle);
      co_await health_check_known_devices(state, emitter, failures, timing.probe_limit);
    }
    co_await probe_new_devices(*runtime, state, emitter, listener, timing.concurrent_probes, timing.probe_limit);
  }
}

template <typename Make>
void run_to_completion(runtime::Runtime& runtime, Make make) {
  std::promise<void> done;
  runtime::spawn(runtime, "bluos-pass", [&done, make]() -> asio::awaitable<void> {
    co_await make();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace

std::uint8_t HealthFailures::record_failure(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto& count = counts_[id];
  if (count < 255) ++count;
  return count;
}

void HealthFailures::clear(const std::string& id) {
  std::lock_guard lock(mutex_);
  counts_.erase(id);
}

std::uint8_t HealthFailures::count(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto found = counts_.find(id);
  return found == counts_.end() ? 0 : found->second;
}

std::string bluos_renderer_id(std::string_view ip) {
  std::string dashed(ip);
  std::replace(dashed.begin(), dashed.end(), '.', '-');
  return "bluesound-" + dashed;
}

renderer::Renderer build_bluos_renderer(const std::string& ip, const BluOsIdentity& identity) {
  renderer::Renderer r;
  r.id = bluos_renderer_id(ip);
  r.name = identity.name.value_or(fmt::format("BluOS Player ({})", ip));
  r.location = bluos_url(ip, "");
  r.control_url = r.location;
  r.ip = ip;
  r.model = identity.model.value_or("BluOS Player");
  r.manufacturer = identity.brand.value_or("BluOS");
  renderer::set_transport_type(r, "bluesound");
  r.can_play = true;
  renderer::match_device_profile(r);
  return r;
}

void start_discovery_loop(const std::shared_ptr<runtime::Runtime>& runtime, const SharedState& state,
                          const SharedEmitter& emitter, const SharedDiscoveryListener& listener,
                          DiscoveryTiming timing) {
  runtime::spawn(*runtime, "bluos-discovery", [runtime, state, emitter, listener, timing]() {
    return discovery_loop(runtime, state, emitter, listener, timing);
  });
}

void probe_new_devices_blocking(runtime::Runtime& runtime, const SharedState& state, const SharedEmitter& emitter,
                                const SharedDiscoveryListener& listener, const DiscoveryTiming& timing) {
  run_to_completion(runtime, [&runtime, state, emitter, listener, probes = timing.concurrent_probes,
                              limit = timing.probe_limit] {
    return probe_new_devices(runtime, state, emitter, listener, probes, limit);
  });
}

void health_check_known_devices_blocking(runtime::Runtime& runtime, const SharedState& state,
                                         const SharedEmitter& emitter, HealthFailures& failures,
                                         const DiscoveryTiming& timing) {
  // The pass keeps the counts in a shared table; copy them in and out around it.
  auto shared = std::shared_ptr<HealthFailures>(&failures, [](HealthFailures*) {});
  run_to_completion(runtime, [state, emitter, shared, limit = timing.probe_limit] {
    return health_check_known_devices(state, emitter, shared, limit);
  });
}

}  // namespace corvane::bluesound
