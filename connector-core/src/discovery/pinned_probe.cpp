#include "discovery/pinned_probe.hpp"

#include <array>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <fmt/format.h>

#include "common/ascii.hpp"
#include "proxy/listener.hpp"
#include "state/app_state_lock.hpp"
#include "common/asio_runtime.hpp"
#include "state/device_files.hpp"
#include "logging/logging.hpp"
#include "registry/renderer_registry.hpp"
#include "discovery/description_fetch.hpp"
#include "discovery/discovery_cycle.hpp"
#include "discovery/discovery_listener.hpp"
#include "upnp/lan_peer_checks.hpp"
#include "registry/renderer_list.hpp"
#include "upnp/ssdp.hpp"
#include "discovery/ssdp_sockets.hpp"
#include "discovery/ssdp_sockets_asio.hpp"

namespace corvane::upnp {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPinnedProbeTarget = "corvane_connector_core::upnp";
constexpr int kCopies = 3;
constexpr auto kPauseAfterCopy = std::chrono::milliseconds(100);

// Registers the renderer unless its id is taken; false only when the state lock is poisoned.
bool register_unless_taken(app_state_lock::AppStateLock& state, const renderer::Renderer& found) {
  auto locked = state.lock();
  if (!locked) return false;
  auto& renderers = locked.value()->renderers;
  if (!renderers.contains(found.id) && renderer_registry::admits_renderer(renderers, found.id)) {
    renderers.emplace(found.id, found);
  }
  return true;
}

enum class AddressOutcome { Continue, StopRun };

asio::awaitable<AddressOutcome> probe_address(const DiscoveryContext& context, const std::string& address,
                                              const DescriptionFetchContext& fetch) {
  auto bound =
      bind_ssdp_msearch_socket(runtime::io_context(*context.runtime), *proxy::runtime_of(*context.state).lan_address);
  if (!bound) co_return AddressOutcome::Continue;
  udp::socket socket = std::move(*bound);
  boost::system::error_code error;
  const auto target_address = asio::ip::make_address_v4(address, error);
  if (error) co_return AddressOutcome::Continue;
  const udp::endpoint target(target_address, kSsdpPort);

  const std::string message = pinned_probe_message(address);
  for (int copy = 0; copy < kCopies; ++copy) {
    boost::system::error_code ignored;
    co_await socket.async_send_to(asio::buffer(message), target, asio::redirect_error(asio::use_awaitable, ignored));
    co_await runtime::sleep_for(kPauseAfterCopy);
  }

  std::array<char, kSsdpReceiveBuffer> buffer{};
  const auto deadline = Clock::now() + context.timing.unicast_search_window;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (Clock::now() < deadline) {
    timer.expires_at(deadline);
    udp::endpoint source;
    boost::system::error_code receive_error;
    boost::system::error_code timer_error;
    auto first = co_await (
        socket.async_receive_from(asio::buffer(buffer), source, asio::redirect_error(asio::use_awaitable, receive_error)) ||
        timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_error)));
    if (first.index() == 1 || receive_error) break;
    const std::string text = decode_datagram_text(std::string_view(buffer.data(), std::get<0>(first)));
    // Only the pinned device may answer for itself, and only with its own description.
    const auto answered = unicast_msearch_answer_location(text, source.address().to_string(), address);
    if (!answered) continue;
    const std::string location(ascii::trim(*answered, ascii::kBlankAndLineBreaks));
    CORVANE_LOG_INFO(kPinnedProbeTarget, "Pinned UPnP probe: M-SEARCH response from {} \u2192 {}", address, location);
    auto described = co_await runtime::spawn_blocking(
        *context.runtime, [&location, &fetch] { return fetch_renderer_description(location, fetch); });
    if (!described) continue;
    const renderer::Renderer found = std::move(*described);
    if (!register_unless_taken(*context.state, found)) co_return AddressOutcome::StopRun;
    emit_renderer_list(context.emitter, context.state);
    CORVANE_LOG_INFO(kPinnedProbeTarget, "Pinned UPnP probe: registered '{}' at {}", found.name, address);
    if (!found.fixed_volume) context.listener->start_renderer_volume_monitor(context.emitter, context.state, found);
    break;
  }
  co_return AddressOutcome::Continue;
}

asio::awaitable<void> pinned_probe_run(DiscoveryContext context) {
  // Named, not a temporary in the co_await: GCC frees a capturing temporary there too early.
  auto load_pinned = [directory = context.state->device_dir()] { return state::load_pinned_ips(directory); };
  const auto pinned = co_await runtime::spawn_blocking(*context.runtime, std::move(load_pinned));
  if (pinned.empty()) co_return;
  std::unordered_set<std::string> registered;
  {
    auto locked = context.state->lock();
    if (!locked) co_return;
    for (const auto& [id, r] : locked.value()->renderers) registered.insert(r.ip);
  }
  const auto addresses = pinned_addresses_to_probe(pinned, registered);
  if (addresses.empty()) co_return;
  CORVANE_LOG_INFO(kPinnedProbeTarget, "Pinned UPnP probe: {} pinned IP(s) not yet discovered, sending unicast M-SEARCH",
                   addresses.size());
  DescriptionFetchContext fetch;
  fetch.state = context.state;
  fetch.services = context.services;
  for (const auto& address : addresses) {
    if (co_await probe_address(context, address, fetch) == AddressOutcome::StopRun) co_return;
  }
}

}  // namespace

std::string pinned_probe_message(std::string_view address) {
  return fmt::format("M-SEARCH * HTTP/1.1\r\nHost: {}:1900\r\nMan: \"ssdp:discover\"\r\nMX: 2\r\nST: ssdp:all\r\n\r\n",
                     address);
}

std::vector<std::string> pinned_addresses_to_probe(const std::vector<std::string>& pinned,
                                                   const std::unordered_set<std::string>& registered_ips) {
  std::vector<std::string> kept;
  for (const auto& address : pinned) {
    if (!registered_ips.contains(address)) kept.push_back(address);
  }
  return kept;
}

void start_pinned_upnp_probe(const DiscoveryContext& context) {
  runtime::spawn(*context.runtime, "pinned-upnp-probe", [context]() { return pinned_probe_run(context); });
}

}  // namespace corvane::upnp
