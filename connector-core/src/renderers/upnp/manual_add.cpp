#include "renderers/upnp/manual_add.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/block_on.hpp"
#include "discovery/description_fetch.hpp"
#include "discovery/discovery_probes.hpp"
#include "discovery/discovery_rules.hpp"
#include "discovery/manual_probe_log.hpp"
#include "logging/log_sanitizer.hpp"
#include "logging/logging.hpp"
#include "net/network_interfaces.hpp"
#include "registry/raat_code_signing.hpp"
#include "registry/renderer_list.hpp"
#include "registry/renderer_registry.hpp"
#include "renderers/raat/raat_client_asio.hpp"
#include "renderers/raat/raat_frame.hpp"
#include "renderers/raat/sood_scan_asio.hpp"
#include "state/app_state_lock.hpp"
#include "state/device_files.hpp"
#include "model/renderer_profile.hpp"

// GCC 12 pairs Asio's aligned coroutine-frame allocation with the wrong delete once one
// coroutine is inlined into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::upnp {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kManualAddTarget = "corvane_connector_core::upnp";
constexpr std::uint16_t kSearchPort = 1900;

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;
using SharedEmitter = std::shared_ptr<events::CorvaneEventEmitter>;


std::string hyphenated(std::string_view address) {
  std::string text(address);
  for (auto& c : text) {
    if (c == '.') c = '-';
  }
  return text;
}

std::string fallback_name(std::string_view address) { return fmt::format("Network Player ({})", address); }

void pin_address(const std::string& address, const SharedState& state, const ManualAddOptions& options) {
  state::pin_ip(options.pinned_directory.value_or(state->device_dir()), address);
}

// The record under its id unless one is there already (the first insertion of an id wins);
// then the address pinned and the list sent, with the lock released.
void register_renderer(renderer::Renderer record, const std::string& address, const SharedState& state,
                       const SharedEmitter& emitter, const ManualAddOptions& options) {
  const std::string id = record.id;
  renderer::match_device_profile(record);
  bool inserted = false;
  {
    auto locked = state->lock();
    if (locked) {
      auto& renderers = locked.value()->renderers;
      if (!renderers.contains(id) && renderer_registry::admits_renderer(renderers, id)) {
        renderers.emplace(id, std::move(record));
        inserted = true;
      }
    }
  }
  if (inserted) renderer_registry::after_renderer_inserted(state, id);
  pin_address(address, state, options);
  if (emitter) emit_renderers(emitter, state);
}

asio::awaitable<std::optional<SoodDeviceInfo>> sood_step(raat_code_signing::SharedCodeSigningRecords signing,
                                                         std::string address, std::chrono::milliseconds window) {
  std::vector<std::string> addresses;
  addresses.push_back(std::move(address));
  auto devices = co_await sood_probe_pinned(std::move(addresses), nullptr, window);
  if (devices.empty()) co_return std::nullopt;
  auto device = std::move(devices.front());
  if (device.name.empty() && device.raat_port != 0) {
    if (auto info = co_await raat::get_device_info(signing, device.ip, device.raat_port)) {
      extract_name_from_json(*info, device);
    }
  }
  co_return device;
}

std::optional<std::string> register_sood_device(SoodDeviceInfo device, const std::string& address,
                                                const SharedState& state, const SharedEmitter& emitter,
                                                const ManualAddOptions& options) {
  // An answer without a RAAT port names nothing that can be played or controlled.
  if (device.raat_port == 0) {
    CORVANE_LOG_INFO(kManualAddTarget, "Manual probe: SOOD answer from {} names no RAAT port \u2014 trying UPnP", address);
    return std::nullopt;
  }
  if (device.name.empty()) device.name = device.model;
  if (device.name.empty()) device.name = fallback_name(address);
  const std::string id =
      device.unique_id.empty() ? "raat-" + hyphenated(address) : "raat-" + device.unique_id;
  const bool roon_ready = discovery_logic::sood_renderer_is_roon_ready(device.name, device.model,
                                                                       device.manufacturer, device.sood_fields);
  auto record = discovery_logic::build_sood_renderer(*raat_code_signing::records_of(*state), id, address, device.name, device.model, device.manufacturer,
                                                     device.raat_port, std::nullopt, roon_ready, true,
                                                     device.sood_fields);
  register_renderer(std::move(record), address, state, emitter, options);
  CORVANE_LOG_INFO(kManualAddTarget, "Manual probe: registered SOOD device '{}' at {} (raat_port={})", log_sanitizer::escape_control_bytes(device.name),
                   address, device.raat_port);
  return device.name;
}

std::optional<std::string> msearch_step(const std::string& address, const SharedState& state,
                                        const SharedEmitter& emitter, const ManualAddOptions& options) {
  CORVANE_LOG_INFO(kManualAddTarget, "Manual probe: targeted unicast M-SEARCH to {}:1900", address);
  const auto locations = unicast_msearch_locations_for_ip_dual_pass(address, options.search);
  if (locations.empty()) log_manual_probe_attempt(address, kSearchPort, "M-SEARCH", "no_response", "");
  DescriptionFetchContext fetch;
  fetch.state = state;
  fetch.services = options.services;
  for (const auto& location : locations) {
    log_manual_probe_attempt(address, kSearchPort, "M-SEARCH", "found", location);
    auto found = fetch_renderer_description(location, fetch);
    if (!found) {
      log_manual_probe_attempt(address, kSearchPort, "M-SEARCH", "descriptor_reject", found.error().message);
      continue;
    }
    const std::string name = found->name;
    register_renderer(std::move(*found), address, state, emitter, options);
    CORVANE_LOG_INFO(kManualAddTarget, "Manual probe: registered UPnP device '{}' at {} via unicast M-SEARCH", log_sanitizer::escape_control_bytes(name),
                     address);
    return name;
  }
  return std::nullopt;
}

// Connects, starts the keep-alive, and asks get_info on its own connection.
asio::awaitable<bool> raat_port_answers(raat_code_signing::SharedCodeSigningRecords signing, std::string address,
                                        std::uint16_t port, std::chrono::milliseconds limit) {
  auto connected = co_await raat::connect_raat(address, port, limit);
  if (!connected) co_return false;
  const auto keepalive = raat::build_begin_keepalive();
  boost::system::error_code ignored;
  co_await asio::async_write(*connected, asio::buffer(keepalive), asio::redirect_error(asio::use_awaitable, ignored));
  const auto info = co_await raat::get_device_info(signing, address, port);
  connected->close(ignored);
  co_return info.has_value();
}

std::optional<std::string> raat_tcp_step(const std::string& address, const SharedState& state,
                                         const SharedEmitter& emitter, const ManualAddOptions& options) {
  for (const auto port : options.raat_ports) {
    const auto& signing = raat_code_signing::records_of(*state);
    if (!runtime::block_on(raat_port_answers(signing, address, port, options.raat_connect_limit))) continue;
    renderer::Renderer record;
    record.id = "raat-" + hyphenated(address);
    record.name = fallback_name(address);
    record.ip = address;
    corvane::renderer::set_transport_type(record, "raat");
    record.raat_port = port;
    record.raat_probed = true;
    record.can_play = true;
    const std::string name = record.name;
    register_renderer(std::move(record), address, state, emitter, options);
    CORVANE_LOG_INFO(kManualAddTarget, "Manual probe: registered RAAT device at {}:{} via TCP probe", address, port);
    return name;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> try_manual_descriptor_url(const std::string& address, std::string_view path,
                                                     std::uint16_t port, const SharedState& state,
                                                     const SharedEmitter& emitter, const ManualAddOptions& options) {
  const auto url = fmt::format("http://{}:{}{}", address, port, path);
  DescriptionFetchContext fetch;
  fetch.state = state;
  fetch.services = options.services;
  auto outcome = fetch_renderer_description_within(url, kDescriptionTimeout, fetch);
  if (!outcome) {
    log_manual_probe_attempt(address, port, path, "timeout", url);
    return std::nullopt;
  }
  if (!*outcome) {
    log_manual_probe_attempt(address, port, path, "reject", outcome->error().message);
    return std::nullopt;
  }
  const std::string name = (*outcome)->name;
  log_manual_probe_attempt(address, port, path, "found", name);
  register_renderer(std::move(**outcome), address, state, emitter, options);
  return name;
}

Result<std::string> probe_device_ip(const SharedEmitter& emitter, const SharedState& state,
                                    const std::string& address, const ManualAddOptions& options) {
  if (!state) return fail("application state is not available");
  if (!network_interfaces::Ipv4Address::parse(address)) return fail(fmt::format("Invalid IP address: {}", log_sanitizer::escape_control_bytes(address)));
  CORVANE_LOG_INFO(kManualAddTarget, "Manual probe: attempting SOOD + UPnP on {}", address);

  if (auto device = runtime::block_on(sood_step(raat_code_signing::records_of(*state), address, options.sood_window))) {
    if (auto name = register_sood_device(std::move(*device), address, state, emitter, options)) return *name;
  }
  if (auto name = msearch_step(address, state, emitter, options)) return *name;
  for (const auto& url : discovery_probes::descriptor_probe_urls(address, {})) {
    const auto [port, path] = parse_probe_url_parts(url);
    if (auto name = try_manual_descriptor_url(address, path, port, state, emitter, options)) {
      CORVANE_LOG_INFO(kManualAddTarget, "Manual probe: registered UPnP device '{}' at {} via {}", log_sanitizer::escape_control_bytes(*name), address, url);
      return *name;
    }
  }
  if (auto name = raat_tcp_step(address, state, emitter, options)) return *name;
  return fail(fmt::format("No device found at {}. Verify the IP address and ensure the device is powered on.",
                          address));
}

}  // namespace corvane::upnp
