// The registering half of the SOOD scan: merging the answers, backfilling RAAT ports into
// known renderers, naming new endpoints, registering them, re-probing Roon Ready renderers
// without a port, and the completion status.
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/asio_runtime.hpp"
#include "discovery/discovery_cycle.hpp"
#include "discovery/discovery_listener.hpp"
#include "discovery/discovery_rules.hpp"
#include "renderers/raat/sood_scan_asio.hpp"
#include "ipc/events.hpp"
#include "logging/log_sanitizer.hpp"
#include "logging/logging.hpp"
#include "registry/renderer_list.hpp"
#include "registry/renderer_registry.hpp"
#include "renderers/raat/raat_client_asio.hpp"
#include "registry/raat_code_signing.hpp"
#include "discovery/raat_variable_volume.hpp"
#include "state/app_state_lock.hpp"

// GCC 12 pairs Asio's aligned coroutine-frame allocation with the wrong delete once one
// coroutine is inlined into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::upnp {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kSoodScanResultsTarget = "corvane_connector_core::upnp";

std::string optional_port_text(const std::optional<std::uint16_t>& port) {
  return port ? fmt::format("Some({})", *port) : std::string("None");
}

// Step 2: a SOOD port for renderers known at the answering address. False when the lock is
// poisoned.
bool backfill_known_renderers(const DiscoveryContext& context, const std::vector<SoodDeviceInfo>& raw) {
  bool changed = false;
  {
    auto locked = context.state->lock();
    if (!locked) return false;
    for (const auto& record : raw) {
      if (record.raat_port == 0) continue;
      for (auto& [id, r] : locked.value()->renderers) {
        if (r.ip != record.ip || r.raat_port) continue;
        CORVANE_LOG_INFO(kSoodScanResultsTarget, "[SOOD-backfill] merged raat_port for {} (ip={}): None \u2192 {}", log_sanitizer::escape_control_bytes(r.name), r.ip,
                         record.raat_port);
        r.raat_port = record.raat_port;
        r.raat_probed = true;
        r.can_play = true;
        changed = true;
      }
    }
  }
  if (changed) emit_renderer_list(context.emitter, context.state);
  return true;
}

// Step 3: RAAT entries that never gained a way to play get another UPnP look.
bool reprobe_stale_raat_entries(const DiscoveryContext& context) {
  std::vector<std::pair<std::string, std::string>> stale;
  {
    auto locked = context.state->lock();
    if (!locked) return false;
    for (const auto& [id, r] : locked.value()->renderers) {
      if (id.starts_with("raat-") && !r.can_play && r.control_url.empty() && r.openhome_playlist_url.empty()) {
        stale.emplace_back(id, r.ip);
      }
    }
  }
  if (!stale.empty()) {
    CORVANE_LOG_INFO(kSoodScanResultsTarget, "SOOD scan: {} stale RAAT entries with can_play=false \u2014 re-probing UPnP",
                     stale.size());
    for (const auto& [id, ip] : stale) context.listener->start_sood_upnp_upgrade(context, ip, id);
  }
  return true;
}

// Steps 7 to 9: the device's own name, else a model property, else one made from the address.
asio::awaitable<void> name_device(raat_code_signing::SharedCodeSigningRecords signing, SoodDeviceInfo& device) {
  for (int attempt = 1; attempt <= 2 && device.name.empty() && device.raat_port != 0; ++attempt) {
    if (attempt == 2) co_await runtime::sleep_for(std::chrono::milliseconds(500));
    if (auto reply = co_await raat::get_device_info(signing, device.ip, device.raat_port)) {
      CORVANE_LOG_DEBUG(kSoodScanResultsTarget, "SOOD get_info attempt {} for {}: {}", attempt, device.ip,
                        log_sanitizer::escape_control_bytes(reply->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
      extract_name_from_json(*reply, device);
    }
  }
  if (device.name.empty()) {
    for (const auto key : {"auto_name", "vendor_model", "model_name", "model"}) {
      const auto found = device.sood_fields.find(key);
      if (found == device.sood_fields.end() || found->second.empty()) continue;
      device.name = found->second;
      CORVANE_LOG_DEBUG(kSoodScanResultsTarget, "SOOD scan: fallback 2 \u2014 name from sood_fields['{}'] = '{}' for {}", key,
                        log_sanitizer::escape_control_bytes(device.name), device.ip);
      break;
    }
  }
  if (device.name.empty()) {
    device.name = fmt::format("Network Player ({})", device.ip);
    CORVANE_LOG_DEBUG(kSoodScanResultsTarget, "SOOD scan: fallback 4 \u2014 using IP-based name for {}: '{}'", device.ip, device.name);
  }
}

enum class Registration { Added, Merged, Present, Poisoned };

// Step 12: under the lock, the port for another family's renderer at the address, or the new
// RAAT renderer.
Registration register_device(const DiscoveryContext& context, const SoodDeviceInfo& device,
                             const renderer::Renderer& built, bool roon_ready) {
  auto locked = context.state->lock();
  if (!locked) return Registration::Poisoned;
  auto& renderers = locked.value()->renderers;
  for (auto& [id, r] : renderers) {
    if (r.ip != device.ip || renderer::transport_kind_of(r) == renderer::TransportKind::raat) continue;
    if (!r.raat_port && device.raat_port != 0) {
      CORVANE_LOG_INFO(kSoodScanResultsTarget, "SOOD scan: IP {} already has {} renderer '{}' \u2014 backfilling raat_port={} only",
                       device.ip, r.transport_type, log_sanitizer::escape_control_bytes(r.name), device.raat_port);
      r.raat_port = device.raat_port;
      r.raat_probed = true;
      r.is_roon_ready = r.is_roon_ready || roon_ready;
      r.can_play = true;
      raat_code_signing::apply_sood_identity(*raat_code_signing::records_of(*context.state), r, device.sood_fields);
    } else {
      CORVANE_LOG_INFO(kSoodScanResultsTarget, "SOOD scan: IP {} already has {} renderer '{}' (raat_port={}) \u2014 skipping RAAT entry",
                       device.ip, r.transport_type, log_sanitizer::escape_control_bytes(r.name), optional_port_text(r.raat_port));
    }
    return Registration::Merged;
  }
  if (renderers.contains(built.id) || !renderer_registry::admits_renderer(renderers, built.id)) {
    return Registration::Present;
  }
  CORVANE_LOG_INFO(kSoodScanResultsTarget, "Discovered (SOOD): {} at {} (port={}, uid={})", log_sanitizer::escape_control_bytes(built.name), device.ip,
                   device.raat_port, log_sanitizer::escape_control_bytes(device.unique_id));
  renderers.emplace(built.id, built);
  return Registration::Added;
}

std::string summary_kind(const renderer::Renderer& r) {
  if (r.raat_port) return "raat";
  return r.is_roon_ready ? "raat-pending" : "upnp";
}

asio::awaitable<void> reprobe_roon_ready_without_port(const DiscoveryContext& context) {
  struct Candidate {
    std::string id, ip, name;
  };
  std::vector<Candidate> candidates;
  {
    auto locked = context.state->lock();
    if (!locked) co_return;
    for (const auto& [id, r] : locked.value()->renderers) {
      if (r.is_roon_ready && !r.raat_port && (r.control_url.empty() || !r.raat_probed)) {
        candidates.push_back({id, r.ip, r.name});
      }
    }
  }
  for (const auto& candidate : candidates) {
    CORVANE_LOG_INFO(kSoodScanResultsTarget, "RAAT re-probe: {} ({}) is roon_ready but has no raat_port \u2014 retrying",
                     log_sanitizer::escape_control_bytes(candidate.name), candidate.ip);
    const auto services = context.services;
    const auto port = co_await runtime::spawn_blocking(*context.runtime, [&] {
      return services.raat() ? services.raat()->discover_raat_port(candidate.ip, nullptr)
                             : std::optional<std::uint16_t>{};
    });
    if (!port) {
      CORVANE_LOG_INFO(kSoodScanResultsTarget, "RAAT re-probe: still no RAAT port for {} ({}) \u2014 will retry next cycle",
                       log_sanitizer::escape_control_bytes(candidate.name), candidate.ip);
      continue;
    }
    CORVANE_LOG_INFO(kSoodScanResultsTarget, "RAAT re-probe: found port {} for {} ({}) \u2014 switching to RAAT-LL volume", *port,
                     log_sanitizer::escape_control_bytes(candidate.name), candidate.ip);
    const bool variable = co_await runtime::spawn_blocking(
        *context.runtime, [&] { return raat::has_variable_volume(candidate.ip, *port, *services.raat()); });
    renderer::Renderer monitored;
    monitored.id = candidate.id;
    monitored.ip = candidate.ip;
    monitored.name = candidate.name;
    renderer::set_transport_type(monitored, "raat");
    monitored.raat_port = *port;
    {
      auto locked = context.state->lock();
      if (!locked) co_return;
      auto& renderers = locked.value()->renderers;
      if (auto found = renderers.find(candidate.id); found != renderers.end()) {
        found->second.raat_port = *port;
        found->second.raat_probed = true;
        raat_code_signing::apply_pending_to_renderer(*raat_code_signing::records_of(*context.state), found->second);
        monitored = found->second;
      }
    }
    if (variable) context.listener->start_renderer_volume_monitor(context.emitter, context.state, monitored);
    emit_renderer_list(context.emitter, context.state);
  }
}

}  // namespace

asio::awaitable<void> register_sood_results(DiscoveryContext context, std::vector<SoodDeviceInfo> raw,
                                            std::set<std::string> known) {
  std::vector<SoodDeviceInfo> merged;
  std::set<std::string> merged_addresses;
  for (const auto& record : raw) {
    CORVANE_LOG_DEBUG(kSoodScanResultsTarget, "SOOD raw result: ip={} name='{}' model='{}' mfr='{}' raat_port={}", record.ip,
                      log_sanitizer::escape_control_bytes(record.name), log_sanitizer::escape_control_bytes(record.model), log_sanitizer::escape_control_bytes(record.manufacturer), record.raat_port);
    if (known.contains(record.ip)) {
      CORVANE_LOG_DEBUG(kSoodScanResultsTarget, "SOOD scan: skipping {} \u2014 already known from UPnP/SSDP", record.ip);
      continue;
    }
    if (merged_addresses.insert(record.ip).second) merged.push_back(record);
  }
  if (!backfill_known_renderers(context, raw)) co_return;
  if (!reprobe_stale_raat_entries(context)) co_return;
  if (merged.empty()) {
    CORVANE_LOG_DEBUG(kSoodScanResultsTarget, "SOOD scan: no additional network players found on local subnet");
    co_return;
  }
  CORVANE_LOG_DEBUG(kSoodScanResultsTarget, "SOOD scan: {} unique IPs to process after dedup", merged.size());
  std::uint32_t added = 0;
  for (auto& device : merged) {
    {
      auto locked = context.state->lock();
      if (!locked) co_return;
      bool registered = false;
      for (const auto& [id, r] : locked.value()->renderers) registered = registered || r.ip == device.ip;
      if (registered) {
        CORVANE_LOG_DEBUG(kSoodScanResultsTarget, "SOOD scan: skipping {} \u2014 SSDP registered it during our scan", device.ip);
        continue;
      }
    }
    // An answer without properties or a RAAT port still names a player; it is listed as one
    // that cannot play until a later look (the UPnP upgrade, a later answer) finds a way.
    const bool playable = !device.sood_fields.empty() && device.raat_port != 0;
    CORVANE_LOG_DEBUG(kSoodScanResultsTarget, "SOOD scan: processing {} \u2014 name='{}' model='{}' mfr='{}' raat_port={} unique_id='{}'",
                      device.ip, log_sanitizer::escape_control_bytes(device.name), log_sanitizer::escape_control_bytes(device.model), log_sanitizer::escape_control_bytes(device.manufacturer), device.raat_port,
                      log_sanitizer::escape_control_bytes(device.unique_id));
    co_await name_device(raat_code_signing::records_of(*context.state), device);
    const auto id = sood_renderer_id(device);
    std::optional<std::string> custom_name;
    {
      auto locked = context.state->lock();
      if (!locked) co_return;
      const auto& names = locked.value()->custom_names;
      if (const auto found = names.find(id); found != names.end()) custom_name = found->second;
    }
    const bool roon_ready = discovery_logic::sood_renderer_is_roon_ready(device.name, device.model,
                                                                         device.manufacturer, device.sood_fields);
    const auto built = discovery_logic::build_sood_renderer(*raat_code_signing::records_of(*context.state), id, device.ip,
                                                            device.name, device.model,
                                                            device.manufacturer,
                                                            playable ? std::optional(device.raat_port) : std::nullopt,
                                                            custom_name, roon_ready, playable, device.sood_fields);
    const auto outcome = register_device(context, device, built, roon_ready);
    if (outcome == Registration::Poisoned) co_return;
    if (outcome == Registration::Merged) emit_renderer_list(context.emitter, context.state);
    if (outcome != Registration::Added) continue;
    renderer_registry::after_renderer_inserted(context.state, id);
    emit_renderer_list(context.emitter, context.state);
    ++added;
    if (playable) context.listener->start_renderer_volume_monitor(context.emitter, context.state, built);
    context.listener->start_sood_upnp_upgrade(context, device.ip, id);
    context.listener->start_sood_intelligence_probe(context, id);
  }

  co_await reprobe_roon_ready_without_port(context);

  std::vector<std::string> summaries;
  {
    auto locked = context.state->lock();
    if (!locked) co_return;
    for (const auto& [id, r] : locked.value()->renderers) {
      summaries.push_back(fmt::format("{} ({}, {})", r.name, r.ip, summary_kind(r)));
    }
  }
  CORVANE_LOG_INFO(kSoodScanResultsTarget, "SOOD scan complete: {} added, {} total", added, summaries.size());
  nlohmann::json status = {{"phase", "sood_complete"},
                           {"sood_added", added},
                           {"total_renderers", summaries.size()},
                           {"renderers", summaries}};
  context.emitter->emit_discovery_status(status);
}

}  // namespace corvane::upnp
