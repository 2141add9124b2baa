#include "discovery/discovery_cycle.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/ascii.hpp"
#include "proxy/listener.hpp"
#include "state/app_state_lock.hpp"
#include "state/timing_overrides.hpp"
#include "common/asio_runtime.hpp"
#include "discovery/discovery_cycle_json.hpp"
#include "discovery/discovery_health.hpp"
#include "discovery/discovery_rules.hpp"
#include "discovery/discovery_rejection_log.hpp"
#include "registry/discovery_stability.hpp"
#include "ipc/events.hpp"
#include "logging/log_sanitizer.hpp"
#include "logging/logging.hpp"
#include "net/neighbour_table.hpp"
#include "net/network_interfaces.hpp"
#include "upnp/openhome_services.hpp"
#include "registry/renderer_registry.hpp"
#include "discovery/description_fetch_asio.hpp"
#include "discovery/direct_probe.hpp"
#include "discovery/discovery_listener.hpp"
#include "discovery/pinned_probe.hpp"
#include "registry/renderer_list.hpp"
#include "upnp/lan_peer_checks.hpp"
#include "upnp/ssdp.hpp"
#include "discovery/ssdp_sockets.hpp"
#include "discovery/ssdp_sockets_asio.hpp"
#include "upnp/url_reference.hpp"

namespace corvane::upnp {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kDiscoveryCycleTarget = "corvane_connector_core::upnp";
constexpr std::string_view kBondedSatellitePrefix = "sonos_bonded_satellite:";
constexpr int kMediaRendererSends = 3;
constexpr auto kPauseBetweenMulticastSends = std::chrono::milliseconds(300);
constexpr auto kPauseBetweenSweepPasses = std::chrono::milliseconds(100);
constexpr std::uint32_t kSweepPacketsPerPause = 50;
constexpr auto kSweepPause = std::chrono::milliseconds(5);
// Description fetches of a cycle waiting at once; the rest start as these end.
constexpr std::size_t kDescriptionsInFlight = 64;
// Locations one address may have fetched per cycle (a device announces one or a few).
constexpr std::size_t kLocationsPerAddressPerCycle = 16;

std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  quoted.reserve(items.size());
  for (const auto& item : items) quoted.push_back(fmt::format("\"{}\"", item));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

std::uint64_t registry_size(app_state_lock::AppStateLock& state) { return renderer_count(state); }

// A UPnP control path and a RAAT side: nothing a new description could add.
bool is_resolved_both_ways(const renderer::Renderer& r) {
  const bool has_upnp = (!r.control_url.empty() && !r.location.empty()) ||
                        (!r.control_url.empty() && !discovery_logic::is_synthetic_avtransport_url(r.control_url, r.ip)) ||
                        !r.openhome_playlist_url.empty();
  return has_upnp && (r.raat_port.has_value() || r.raat_probed);
}

// ---- sender -------------------------------------------------------------------------------

std::vector<network_interfaces::SubnetBase> sweep_subnet_bases() {
  auto bases = network_interfaces::dedupe_ipv4_subnet_bases(network_interfaces::enumerate_lan_ipv4_networks());
  if (bases.empty()) {
    if (const auto local = network_interfaces::local_ipv4_via_default_route()) {
      bases.push_back({local->octets[0], local->octets[1], local->octets[2]});
    }
  }
  return bases;
}

asio::awaitable<void> send_msearches(std::shared_ptr<udp::socket> socket, udp::endpoint destination,
                                     DiscoveryScanProfile profile, std::shared_ptr<app_state_lock::AppStateLock> state) {
  for (int k = 1; k <= kMediaRendererSends; ++k) {
    boost::system::error_code error;
    co_await socket->async_send_to(asio::buffer(kMediaRendererMsearch), destination,
                                   asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      CORVANE_LOG_WARN(kDiscoveryCycleTarget, "SSDP: M-SEARCH send {} failed: {}", k, error.message());
    } else {
      CORVANE_LOG_DEBUG(kDiscoveryCycleTarget, "SSDP: M-SEARCH sent ({}/{})", k, kMediaRendererSends);
    }
    if (k < kMediaRendererSends) co_await runtime::sleep_for(kPauseBetweenMulticastSends);
  }
  {
    boost::system::error_code error;
    co_await socket->async_send_to(asio::buffer(kAllDevicesMsearch), destination,
                                   asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      CORVANE_LOG_WARN(kDiscoveryCycleTarget, "SSDP: M-SEARCH ssdp:all send failed: {}", error.message());
    } else {
      CORVANE_LOG_DEBUG(kDiscoveryCycleTarget, "SSDP: M-SEARCH ssdp:all sent (multicast)");
    }
  }
  if (profile == DiscoveryScanProfile::Standard) {
    CORVANE_LOG_DEBUG(kDiscoveryCycleTarget, "SSDP: skipping unicast M-SEARCH sweep (profile={})", profile_label(profile));
    co_return;
  }

  const auto bases = sweep_subnet_bases();
  std::uint32_t packets = 0;
  // Each datagram goes out at once when the socket takes it, without a round through the
  // scheduler; only a full send buffer (datagrams to hosts the link is still being asked for
  // hold their space meanwhile) is waited for.
  {
    boost::system::error_code ignored;
    socket->non_blocking(true, ignored);
  }
  // `absent`: hosts to leave out.
  const auto send_pass = [&](const network_interfaces::SubnetBase& base, std::string_view request,
                             const std::unordered_set<std::string>& absent) -> asio::awaitable<void> {
    for (int host = 1; host <= 254; ++host) {
      const udp::endpoint target(
          asio::ip::address_v4({base[0], base[1], base[2], static_cast<std::uint8_t>(host)}), kSsdpPort);
      if (absent.contains(target.address().to_string())) continue;
      boost::system::error_code error;
      socket->send_to(asio::buffer(request), target, 0, error);
      if (error == asio::error::would_block) {
        co_await socket->async_send_to(asio::buffer(request), target, asio::redirect_error(asio::use_awaitable, error));
      }
      ++packets;
      if (packets % kSweepPacketsPerPause == 0) co_await runtime::sleep_for(kSweepPause);
    }
  };
  std::vector<std::string> ranges;
  for (const auto& base : bases) {
    co_await send_pass(base, kMediaRendererMsearch, {});
    co_await runtime::sleep_for(kPauseBetweenSweepPasses);
    // The first pass had the kernel ask the link for every host: one it still has no address
    // for is not there (on a quiet /24, nearly all of them), and a second datagram would only
    // wait beside the first for the answer that does not come.
    co_await send_pass(base, kAllDevicesMsearch, neighbour_table::absent_hosts_of(*state).read());
    ranges.push_back(fmt::format("{}.{}.{}.1-254", base[0], base[1], base[2]));
  }
  if (!bases.empty()) {
    CORVANE_LOG_INFO(kDiscoveryCycleTarget, "SSDP: Unicast M-SEARCH sweep sent to {} subnet(s): {} ({} packets, 2 passes)",
                     bases.size(), quoted_list(ranges), packets);
  }
}

// ---- description tasks ----------------------------------------------------------------------

struct FetchOutcome {
  std::optional<renderer::Renderer> renderer;
  // Set when the task failed instead of answering.
  std::optional<std::string> failure;
};
using FetchChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, FetchOutcome)>;
// Rung by the NOTIFY queue when a location was newly queued; one pending ring is enough.
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The cycle's description fetches: all started together, at most kDescriptionsInFlight
// waiting at once, each handing its outcome over on its own channel so the cycle can take
// them in start order as they come.
struct DescriptionRun {
  std::vector<std::string> locations;
  std::vector<std::shared_ptr<FetchChannel>> outcomes;
  DescriptionFetchContext fetch;
};

asio::awaitable<std::optional<renderer::Renderer>> describe_location(runtime::Runtime& rt, const std::string& location,
                                                                     const DescriptionFetchContext& fetch) {
  auto result = co_await fetch_renderer_description_async(rt, location, fetch);
  if (result) co_return std::move(*result);
  const std::string text = result.error().message;
  if (text.starts_with(kBondedSatellitePrefix)) {
    CORVANE_LOG_INFO(kDiscoveryCycleTarget,
                     "[SSDP] Sonos bonded satellite (controlled via its room coordinator): {} \u2014 not "
                     "independently targetable",
                     log_sanitizer::escape_control_bytes(std::string_view(text).substr(kBondedSatellitePrefix.size())));
  } else {
    skip_warnings_of(*fetch.state).ssdp_skip_warn_once(location, text);
  }
  co_return std::nullopt;
}

asio::awaitable<void> describe_into(runtime::Runtime& rt, std::shared_ptr<DescriptionRun> run, std::size_t index) {
  FetchOutcome outcome;
  try {
    outcome.renderer = co_await describe_location(rt, run->locations[index], run->fetch);
  } catch (const std::exception& error) {
    outcome.failure = error.what();
  }
  run->outcomes[index]->try_send(boost::system::error_code{}, std::move(outcome));
}

std::shared_ptr<DescriptionRun> start_description_tasks(runtime::Runtime& rt, std::vector<std::string> locations,
                                                        DescriptionFetchContext fetch) {
  auto run = std::make_shared<DescriptionRun>();
  run->locations = std::move(locations);
  run->fetch = std::move(fetch);
  for (std::size_t i = 0; i < run->locations.size(); ++i) {
    run->outcomes.push_back(std::make_shared<FetchChannel>(runtime::io_context(rt), 1));
  }
  runtime::spawn(rt, "ssdp-descriptions", [&rt, run]() {
    return runtime::for_each_bounded(run->locations.size(), kDescriptionsInFlight,
                                     [&rt, run](std::size_t index) { return describe_into(rt, run, index); });
  });
  return run;
}

// ---- registration ---------------------------------------------------------------------------

struct Registration {
  bool counted = false;
  std::optional<std::pair<std::string, std::string>> alias;  // (SOOD id, new id)
  bool inserted = false;
};

Registration register_or_upgrade(app_state_lock::AppStateLock& state, renderer::Renderer& found) {
  Registration outcome;
  auto locked = state.lock();
  if (!locked) {
    CORVANE_LOG_WARN(kDiscoveryCycleTarget, "SSDP: not registering {} ({}): {}", log_sanitizer::escape_control_bytes(found.id),
                     log_sanitizer::escape_control_bytes(found.name), locked.error().message);
    return outcome;
  }
  auto& inner = *locked.value();
  auto& renderers = inner.renderers;
  if (const auto sood_id = discovery_logic::decide_ssdp_register(renderers, found)) {
    CORVANE_LOG_INFO(kDiscoveryCycleTarget, "Upgrading SOOD entry {} in-place with SSDP data (UDN={})", *sood_id,
                     log_sanitizer::escape_control_bytes(found.id));
    if (const auto entry = renderers.find(*sood_id); entry != renderers.end()) {
      auto& sood = entry->second;
      discovery_logic::upgrade_sood_with_ssdp(sood, found);
      oh_detect::log_oh_detect(sood);
      CORVANE_LOG_INFO(kDiscoveryCycleTarget, "SOOD entry {} upgraded: can_play={}, avt={}, openhome={}, name={}", *sood_id,
                       sood.can_play, !sood.control_url.empty(), !sood.openhome_playlist_url.empty(),
                       log_sanitizer::escape_control_bytes(sood.name));
    }
    const std::string now_id = discovery_logic::rekey_sood_renderer_to_upnp(renderers, *sood_id, found.id);
    if (now_id != *sood_id) outcome.alias.emplace(*sood_id, now_id);
    outcome.counted = true;
    return outcome;
  }
  if (renderers.contains(found.id)) return outcome;
  if (!renderer_registry::admits_renderer(renderers, found.id)) {
    CORVANE_LOG_WARN(kDiscoveryCycleTarget, "SSDP: registry full, not registering {} at {} (UDN={})",
                     log_sanitizer::escape_control_bytes(found.name), found.ip,
                     log_sanitizer::escape_control_bytes(found.id));
    return outcome;
  }
  if (const auto custom = inner.custom_names.find(found.id); custom != inner.custom_names.end()) {
    found.custom_name = custom->second;
  }
  CORVANE_LOG_INFO(kDiscoveryCycleTarget, "Discovered: {} at {} (UDN={})", log_sanitizer::escape_control_bytes(found.name), found.ip,
                   log_sanitizer::escape_control_bytes(found.id));
  renderers.emplace(found.id, found);
  outcome.inserted = true;
  outcome.counted = true;
  return outcome;
}

std::optional<bool> registered_fixed_volume(app_state_lock::AppStateLock& state, const std::string& id) {
  auto locked = state.lock();
  if (!locked) return std::nullopt;
  const auto& renderers = locked.value()->renderers;
  const auto entry = renderers.find(id);
  return entry != renderers.end() && entry->second.fixed_volume;
}

// ---- one cycle ------------------------------------------------------------------------------

// The locations of one cycle in the order first seen. Each address gets a share: one host
// announcing thousands of descriptions of its own buys itself a bounded number of fetches.
struct CollectedLocations {
  std::unordered_set<std::string> seen;
  std::vector<std::string> ordered;
  std::unordered_map<std::string, std::size_t> per_address;
  std::uint64_t over_share = 0;

  // False for a repeat or a location over its address's share.
  bool add(const std::string& location, const std::string& address) {
    if (seen.contains(location)) return false;
    auto& share = per_address[address];
    if (share >= kLocationsPerAddressPerCycle) {
      ++over_share;
      return false;
    }
    ++share;
    seen.insert(location);
    ordered.push_back(location);
    return true;
  }
};

asio::awaitable<void> collect_answers(udp::socket& socket, std::chrono::milliseconds window,
                                      const std::vector<network_interfaces::LanNetwork>& lan,
                                      CollectedLocations& collected) {
  std::array<char, kSsdpReceiveBuffer> buffer{};
  const auto deadline = Clock::now() + window;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (Clock::now() >= deadline) break;
    timer.expires_at(deadline);
    udp::endpoint source;
    boost::system::error_code receive_error;
    boost::system::error_code timer_error;
    auto first = co_await (
        socket.async_receive_from(asio::buffer(buffer), source, asio::redirect_error(asio::use_awaitable, receive_error)) ||
        timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_error)));
    if (first.index() == 1) break;
    if (receive_error) {
      CORVANE_LOG_DEBUG(kDiscoveryCycleTarget, "SSDP: recv error: {}", receive_error.message());
      break;
    }
    const std::string text = decode_datagram_text(std::string_view(buffer.data(), std::get<0>(first)));
    const auto header = extract_header(text, "LOCATION");
    if (!header) continue;
    const std::string location(ascii::trim(*header, ascii::kBlankAndLineBreaks));
    if (collected.seen.contains(location)) continue;
    const std::string sender = source.address().to_string();
    if (!is_location_on_lan(location, lan)) {
      CORVANE_LOG_DEBUG(kDiscoveryCycleTarget, "SSDP: ignoring {} from {} \u2014 not an http address on this LAN",
                        log_sanitizer::escape_control_bytes(location), sender);
      continue;
    }
    // Any host can answer a multicast search, naming any address: a description is fetched
    // only from the device that answered.
    if (!is_description_location_of(location, sender)) {
      CORVANE_LOG_DEBUG(kDiscoveryCycleTarget, "SSDP: ignoring {} from {} \u2014 not the answering device's address",
                        log_sanitizer::escape_control_bytes(location), sender);
      continue;
    }
    if (!collected.add(location, sender)) continue;
    CORVANE_LOG_DEBUG(kDiscoveryCycleTarget, "SSDP: M-SEARCH response \u2192 {}", log_sanitizer::escape_control_bytes(location));
  }
}

// A registered device that answered from another location while its recorded one went
// unheard this cycle has moved (it restarted on another port): the fresh description's
// location and endpoints replace the recorded ones. A device heard at both keeps its record.
bool adopt_moved_location(app_state_lock::AppStateLock& state, const renderer::Renderer& found,
                          const CollectedLocations& collected) {
  auto locked = state.lock();
  if (!locked) return false;
  auto& renderers = locked.value()->renderers;
  const auto entry = renderers.find(found.id);
  if (entry == renderers.end()) return false;
  const std::string recorded = entry->second.location;
  if (recorded.empty() || recorded == found.location || collected.seen.contains(recorded)) return false;
  if (!discovery_logic::adopt_fresher_description(entry->second, found)) return false;
  CORVANE_LOG_INFO(kDiscoveryCycleTarget, "SSDP: {} (UDN={}) now answers at {} instead of {} \u2014 location and control URLs updated",
                   log_sanitizer::escape_control_bytes(found.name), log_sanitizer::escape_control_bytes(found.id),
                   log_sanitizer::escape_control_bytes(found.location), log_sanitizer::escape_control_bytes(recorded));
  return true;
}

// Whether the cycle should fetch `location` (step 8's filter); logs the skips that say why.
bool should_fetch(app_state_lock::AppStateLock& state, const std::string& location) {
  const auto host = url_host(location);
  auto locked = state.lock();
  if (!locked) return true;
  const auto& renderers = locked.value()->renderers;
  for (const auto& [id, r] : renderers) {
    if (r.location == location) return false;
  }
  if (!host || !split_url_reference(location)) return true;
  if (discovery_stability::stability_of(state).is_ip_in_backoff(*host)) {
    CORVANE_LOG_DEBUG(kDiscoveryCycleTarget, "SSDP: skipping {} \u2014 rediscovery backoff active for {}",
                      log_sanitizer::escape_control_bytes(location), *host);
    return false;
  }
  for (const auto& [id, r] : renderers) {
    if (r.ip == *host && is_resolved_both_ways(r)) {
      CORVANE_LOG_DEBUG(kDiscoveryCycleTarget, "SSDP: skipping {} \u2014 {} already UPnP+RAAT resolved",
                        log_sanitizer::escape_control_bytes(location), *host);
      return false;
    }
  }
  return true;
}

// Fetches the descriptions of the collected locations worth fetching and registers what they
// describe, as each fetch ends; the count of renderers new to the registry.
#pragma GCC diagnostic push
// GCC 12 pairs Asio's aligned coroutine-frame allocation with the wrong delete once inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::uint32_t> register_described(const DiscoveryContext& context, const CollectedLocations& collected,
                                                  const discovery_rejection_log::SharedRejectionSummary& summary) {
  auto& rt = *context.runtime;
  std::vector<std::string> to_fetch;
  for (const auto& location : collected.ordered) {
    if (should_fetch(*context.state, location)) to_fetch.push_back(location);
  }
  const auto descriptions = start_description_tasks(rt, std::move(to_fetch), description_fetch_context(context, summary));

  std::unordered_set<std::string> known;
  if (auto locked = context.state->lock(); locked) {
    for (const auto& [id, r] : locked.value()->renderers) known.insert(id);
  }
  std::uint32_t new_count = 0;
  for (const auto& task : descriptions->outcomes) {
    boost::system::error_code error;
    FetchOutcome outcome = co_await task->async_receive(asio::redirect_error(asio::use_awaitable, error));
    if (error) outcome.failure = error.message();
    if (outcome.failure) {
      CORVANE_LOG_WARN(kDiscoveryCycleTarget, "Discovery task panicked: {}", *outcome.failure);
      continue;
    }
    if (!outcome.renderer) continue;
    renderer::Renderer found = std::move(*outcome.renderer);
    if (known.contains(found.id)) {
      if (adopt_moved_location(*context.state, found, collected)) {
        emit_renderer_list(context.emitter, context.state);
        continue;
      }
      CORVANE_LOG_DEBUG(kDiscoveryCycleTarget, "SSDP: duplicate UDN {} ({}) \u2014 skipped", log_sanitizer::escape_control_bytes(found.id),
                        log_sanitizer::escape_control_bytes(found.name));
      continue;
    }
    known.insert(found.id);
    const auto registration = register_or_upgrade(*context.state, found);
    if (registration.alias) {
      renderer_registry::register_alias(context.state, registration.alias->first, registration.alias->second,
                                        "sood_upnp_rekey");
    }
    if (registration.inserted) renderer_registry::after_renderer_inserted(context.state, found.id);
    if (!registration.counted) continue;
    emit_renderer_list(context.emitter, context.state);
    new_count = new_count == std::numeric_limits<std::uint32_t>::max() ? new_count : new_count + 1;
    if (!registration.inserted) continue;
    const auto fixed = registered_fixed_volume(*context.state, found.id);
    if (fixed.value_or(false)) {
      CORVANE_LOG_INFO(kDiscoveryCycleTarget, "Skipping volume monitor for {} (fixed volume)",
                       log_sanitizer::escape_control_bytes(found.name));
    } else {
      context.listener->start_renderer_volume_monitor(context.emitter, context.state, found);
    }
  }

  co_return new_count;
}
#pragma GCC diagnostic pop

// Announced locations join a collection: only LAN addresses, each address within its share.
void add_announced(CollectedLocations& collected, const std::vector<std::string>& locations,
                   const std::vector<network_interfaces::LanNetwork>& lan) {
  for (const auto& location : locations) {
    if (collected.seen.contains(location) || !is_location_on_lan(location, lan)) continue;
    // The listener queued only locations of their sender's own address.
    if (!collected.add(location, url_host(location).value_or(std::string()))) continue;
    CORVANE_LOG_DEBUG(kDiscoveryCycleTarget, "SSDP: NOTIFY \u2192 {}", log_sanitizer::escape_control_bytes(location));
  }
}

// Announcements of locations not described yet are fetched as they arrive, not at the next
// cycle: a renderer that restarted is listed again within a second. The queue's bounds still
// hold until the cycle's take, so a flood buys no more fetches than before.
asio::awaitable<void> register_announced_locations(DiscoveryContext context, std::shared_ptr<NotifyLocationQueue> queue,
                                                   std::shared_ptr<WakeChannel> wake) {
  for (;;) {
    boost::system::error_code error;
    co_await wake->async_receive(asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    CollectedLocations collected;
    add_announced(collected, queue->take_fresh(), network_interfaces::enumerate_lan_ipv4_networks());
    if (collected.ordered.empty()) continue;
    const auto summary = discovery_rejection_log::new_shared_summary();
    const std::uint32_t registered = co_await register_described(context, collected, summary);
    if (registered > 0) queue->note_registered_early(registered);
  }
}

asio::awaitable<Result<CycleOutcome>> discovery_cycle(DiscoveryContext context,
                                                      std::shared_ptr<NotifyLocationQueue> notify_queue,
                                                      std::shared_ptr<SoodSocket> sood_socket,
                                                      DiscoveryScanProfile profile,
                                                      std::optional<std::uint32_t> maintenance_cycle) {
  const std::string_view label = profile_label(profile);
  auto summary = discovery_rejection_log::new_shared_summary();
  const auto start = Clock::now();
  auto& rt = *context.runtime;

  auto bound = bind_ssdp_msearch_socket(runtime::io_context(rt), *proxy::runtime_of(*context.state).lan_address);
  if (!bound) co_return std::move(bound).error();
  auto socket = std::make_shared<udp::socket>(std::move(*bound));
  {
    boost::system::error_code error;
    socket->set_option(asio::socket_base::broadcast(true), error);
    if (error) co_return fail(error.message());
  }
  boost::system::error_code address_error;
  const auto group = asio::ip::make_address_v4(context.timing.multicast_address, address_error);
  if (address_error) co_return fail(address_error.message());
  const udp::endpoint destination(group, kSsdpPort);
  // Sender and collector share the socket, so they take turns on one strand.
  auto strand = asio::make_strand(runtime::io_context(rt));
  asio::co_spawn(
      strand,
      [socket, destination, profile, state = context.state]() {
        return send_msearches(socket, destination, profile, state);
      },
      [&rt](std::exception_ptr error) {
        if (error) rt.report_panic(error, "ssdp-msearch-sender");
      });

  const auto lan = network_interfaces::enumerate_lan_ipv4_networks();
  CollectedLocations collected;
  co_await asio::co_spawn(strand, collect_answers(*socket, context.timing.collection_window, lan, collected),
                          asio::use_awaitable);

  std::uint32_t new_count = 0;
  if (notify_queue) {
    auto taken = notify_queue->take_all();
    add_announced(collected, taken.locations, lan);
    new_count = taken.registered_early;
    if (taken.dropped > 0) {
      CORVANE_LOG_INFO(kDiscoveryCycleTarget, "SSDP: NOTIFY queue full \u2014 {} announcements dropped since the last cycle",
                       taken.dropped);
    }
  }
  if (collected.over_share > 0) {
    CORVANE_LOG_INFO(kDiscoveryCycleTarget, "SSDP: {} locations dropped \u2014 more than {} from one address in this cycle",
                     collected.over_share, kLocationsPerAddressPerCycle);
  }
  CORVANE_LOG_INFO(kDiscoveryCycleTarget, "SSDP: {} unique locations collected in {}ms", collected.ordered.size(),
                   elapsed_ms(start));

  auto& empty_scans = discovery_health::empty_scan_watch_of(*context.state);
  const auto streak = empty_scans.record_ssdp_scan_response_count(collected.ordered.size());
  if (context.emitter) {
    empty_scans.maybe_emit_discovery_degraded(*context.emitter, *proxy::runtime_of(*context.state).lan_address,
                                              *proxy::runtime_of(*context.state).bound_port, streak);
  }

  const std::uint32_t registered = co_await register_described(context, collected, summary);
  new_count = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{new_count} + registered, std::numeric_limits<std::uint32_t>::max()));

  std::vector<std::string> summaries;
  if (auto locked = context.state->lock(); locked) {
    for (const auto& [id, r] : locked.value()->renderers) summaries.push_back(renderer_summary_text(r.name, r.ip));
  }
  const std::uint64_t elapsed = elapsed_ms(start);
  std::vector<std::string> logged_summaries;
  logged_summaries.reserve(summaries.size());
  for (const auto& text : summaries) logged_summaries.push_back(log_sanitizer::escape_control_bytes(text));
  CORVANE_LOG_INFO(kDiscoveryCycleTarget, "SSDP complete: {} renderers ({} new) in {}ms: {}", summaries.size(), new_count, elapsed,
                   quoted_list(logged_summaries));
  if (context.emitter) {
    emit_ssdp_complete_status(*context.emitter, elapsed, summaries, collected.ordered.size(), new_count);
  }

  context.listener->start_sood_subnet_scan(context, sood_socket);
  if (profile == DiscoveryScanProfile::Aggressive) {
    start_direct_description_probe(context, summary);
  } else {
    CORVANE_LOG_DEBUG(kDiscoveryCycleTarget, "SSDP: skipping direct description probe (profile={})", label);
  }
  start_pinned_upnp_probe(context);
  if (auto locked = summary->lock_checked(); locked) {
    (*locked)->log_cycle_summary(label, discovery_rejection_log::reported_faces_of(*context.state));
  }
  if (profile == DiscoveryScanProfile::Standard && maintenance_cycle) context.listener->start_maintenance_sood_upnp_upgrades(context);
  co_return CycleOutcome{collected.ordered.size(), !summaries.empty()};
}

// ---- start-up -------------------------------------------------------------------------------

DiscoveryScanProfile current_profile(const DiscoveryContext& context) {
  return choose_profile(registry_size(*context.state));
}

asio::awaitable<void> discovery_startup(DiscoveryContext context) {
  auto& rt = *context.runtime;
  auto& io = runtime::io_context(rt);
  co_await runtime::spawn_blocking(rt, [] { prime_discovery_sockets(); });

  auto wake = std::make_shared<WakeChannel>(io, 1);
  auto notify_queue =
      std::make_shared<NotifyLocationQueue>([wake] { (void)wake->try_send(boost::system::error_code{}); });
  if (auto notify = open_discovery_listener_socket(io, kSsdpPort, MulticastMembership{kSsdpMulticastGroup, "SSDP"})) {
    CORVANE_LOG_INFO(kDiscoveryCycleTarget, "SSDP: NOTIFY listener started (permanent background task)");
    runtime::spawn(rt, "ssdp-notify-registration", [context, notify_queue, wake]() {
      return register_announced_locations(context, notify_queue, wake);
    });
    runtime::spawn(rt, "ssdp-notify-listener",
                   [socket = std::move(*notify), notify_queue, emitter = context.emitter,
                    state = context.state]() mutable {
                     return notify_listener_task(std::move(socket), notify_queue, emitter, state);
                   });
  } else {
    CORVANE_LOG_INFO(kDiscoveryCycleTarget, "SSDP: NOTIFY listener unavailable \u2014 relying on M-SEARCH responses only");
  }

  if (auto listener = open_discovery_listener_socket(io, kSoodPort, MulticastMembership{kSoodMulticastGroup, "SOOD"})) {
    CORVANE_LOG_INFO(kDiscoveryCycleTarget, "SOOD: multicast listener started on 239.255.90.90:9003 (permanent background task)");
    context.listener->start_sood_announce_listener(context, std::make_shared<SoodSocket>(SoodSocket{std::move(*listener)}));
  } else {
    CORVANE_LOG_WARN(kDiscoveryCycleTarget, "SOOD: multicast listener unavailable \u2014 relying on active scanning only");
  }

  std::shared_ptr<SoodSocket> persistent;
  const auto primary = co_await runtime::spawn_blocking(rt, [] { return network_interfaces::local_ipv4_via_default_route(); });
  if (auto bound = primary ? open_sood_scan_socket(io, *primary) : std::nullopt) {
    CORVANE_LOG_INFO(kDiscoveryCycleTarget, "SOOD: persistent port-9003 socket bound successfully");
    persistent = std::make_shared<SoodSocket>(SoodSocket{std::move(*bound)});
  } else {
    CORVANE_LOG_WARN(kDiscoveryCycleTarget, "SOOD: could not bind port 9003 \u2014 falling back to ephemeral only");
  }

  const auto& delays = context.timing.burst_delays;
  for (std::size_t i = 0; i < delays.size(); ++i) {
    if (delays[i].count() > 0) co_await runtime::sleep_for(delays[i]);
    const auto profile = current_profile(context);
    CORVANE_LOG_INFO(kDiscoveryCycleTarget, "SSDP: Aggressive scan {}/{} (profile={})", i + 1, delays.size(), profile_name(profile));
    auto outcome = co_await discovery_cycle(context, notify_queue, persistent, profile, std::nullopt);
    if (!outcome) {
      CORVANE_LOG_WARN(kDiscoveryCycleTarget, "SSDP discovery error (aggressive {}): {}", i + 1, outcome.error().message);
    }
  }

  std::uint32_t cycle = 0;
  co_await runtime::sleep_for(context.timing.maintenance_interval);
  for (;;) {
    if (cycle != std::numeric_limits<std::uint32_t>::max()) ++cycle;
    const auto profile = current_profile(context);
    CORVANE_LOG_DEBUG(kDiscoveryCycleTarget, "SSDP: Maintenance discovery cycle {} (profile={})", cycle, profile_name(profile));
    auto outcome = co_await discovery_cycle(context, notify_queue, persistent, profile, cycle);
    if (!outcome) CORVANE_LOG_WARN(kDiscoveryCycleTarget, "SSDP discovery error: {}", outcome.error().message);
    co_await runtime::sleep_for(context.timing.maintenance_interval);
  }
}

}  // namespace

std::string_view profile_name(DiscoveryScanProfile profile) {
  return profile == DiscoveryScanProfile::Standard ? "Standard" : "Aggressive";
}

std::string_view profile_label(DiscoveryScanProfile profile) {
  return profile == DiscoveryScanProfile::Standard ? "standard" : "aggressive";
}

DiscoveryScanProfile choose_profile(std::uint64_t renderer_count) {
  return renderer_count == 0 ? DiscoveryScanProfile::Aggressive : DiscoveryScanProfile::Standard;
}

DiscoveryTiming discovery_timing_with_overrides() {
  DiscoveryTiming timing;
  if (const auto window = timing_overrides::timing_overrides().discovery_listen_window) {
    timing.collection_window = *window;
    timing.sood_window = *window;
    timing.unicast_search_window = *window;
  }
  return timing;
}

DescriptionFetchContext description_fetch_context(const DiscoveryContext& context,
                                                  const discovery_rejection_log::SharedRejectionSummary& summary) {
  DescriptionFetchContext fetch;
  fetch.state = context.state;
  fetch.services = context.services;
  fetch.rejections = [summary](std::string_view message, std::string_view location) {
    discovery_rejection_log::record_renderer_rejection(
        summary, discovery_rejection_log::classify_renderer_rejection(message), location);
  };
  return fetch;
}

std::string renderer_summary_text(std::string_view name, std::string_view ip) {
  return fmt::format("{} ({})", name, ip);
}

void discovery_loop(const DiscoveryContext& context) {
  runtime::spawn(*context.runtime, "discovery-loop", [context]() { return discovery_startup(context); });
}

void run_discovery(const DiscoveryContext& context, std::shared_ptr<NotifyLocationQueue> notify_queue,
                   std::shared_ptr<SoodSocket> sood_socket, DiscoveryScanProfile profile,
                   std::optional<std::uint32_t> maintenance_cycle,
                   std::function<void(Result<CycleOutcome>)> on_done) {
  runtime::spawn(*context.runtime, "discovery-cycle",
                 [context, notify_queue = std::move(notify_queue), sood_socket = std::move(sood_socket), profile,
                  maintenance_cycle, on_done = std::move(on_done)]() -> asio::awaitable<void> {
                   auto outcome =
                       co_await discovery_cycle(context, notify_queue, sood_socket, profile, maintenance_cycle);
                   if (on_done) on_done(std::move(outcome));
                 });
}

}  // namespace corvane::upnp
