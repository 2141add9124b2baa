#include "renderers/upnp/sood_upnp_probe.hpp"

#include <fmt/format.h>

#include "discovery/description_fetch.hpp"
#include "discovery/discovery_cycle.hpp"
#include "discovery/discovery_listener.hpp"
#include "discovery/discovery_probes.hpp"
#include "discovery/discovery_rules.hpp"
#include "logging/log_sanitizer.hpp"
#include "logging/logging.hpp"
#include "registry/renderer_list.hpp"
#include "registry/renderer_registry.hpp"
#include "upnp/openhome_services.hpp"
#include "state/app_state_lock.hpp"

namespace corvane::upnp {
namespace {

constexpr std::string_view kSoodUpnpProbeTarget = "corvane_connector_core::upnp";

std::string optional_port_text(const std::optional<std::uint16_t>& port) {
  return port ? fmt::format("Some({})", *port) : std::string("None");
}

std::vector<std::uint16_t> extra_ports_of(const renderer::Renderer& renderer) {
  if (renderer.raat_port && *renderer.raat_port != 0) return {*renderer.raat_port};
  return {};
}

struct FoundDescription {
  renderer::Renderer record;
  std::uint16_t port = 0;
};

// The first descriptor candidate on the address that gives a complete record, each under 2 s.
std::optional<FoundDescription> find_description(const std::string& address,
                                                 const std::vector<std::uint16_t>& extra_ports,
                                                 const SoodUpnpProbeContext& context) {
  DescriptionFetchContext fetch;
  fetch.state = context.state;
  fetch.services = context.services;
  for (const auto& candidate : discovery_probes::descriptor_probes(extra_ports)) {
    const auto url = fmt::format("http://{}:{}{}", address, candidate.port, candidate.path);
    auto outcome = fetch_renderer_description_within(url, kDescriptionTimeout, fetch);
    if (outcome && *outcome) return FoundDescription{std::move(**outcome), candidate.port};
  }
  return std::nullopt;
}

struct Previous {
  std::string volume_url;
  std::string ip;
  bool fixed_volume = false;
  std::optional<std::uint16_t> raat_port;
};

}  // namespace

bool is_upnp_resolved(const renderer::Renderer& r) {
  if (!r.openhome_playlist_url.empty()) return true;
  if (r.control_url.empty()) return false;
  return !r.location.empty() || !discovery_logic::is_synthetic_avtransport_url(r.control_url, r.ip);
}

bool is_raat_resolved(const renderer::Renderer& r) { return r.raat_port.has_value() || r.raat_probed; }

std::optional<std::string> merge_and_rekey(const SharedState& state, const std::string& key,
                                           const renderer::Renderer& description,
                                           std::string_view upgrade_line_prefix) {
  std::string final_key;
  {
    auto locked = state->lock();
    if (!locked) return std::nullopt;
    auto& renderers = locked.value()->renderers;
    if (auto found = renderers.find(key); found != renderers.end()) {
      auto& existing = found->second;
      discovery_logic::upgrade_sood_with_ssdp(existing, description);
      oh_detect::log_oh_detect(existing);
      CORVANE_LOG_INFO(kSoodUpnpProbeTarget, "{} {} upgraded: can_play={}, avt={}, openhome={}", upgrade_line_prefix, key,
                       existing.can_play, !existing.control_url.empty(), !existing.openhome_playlist_url.empty());
    }
    final_key = discovery_logic::rekey_sood_renderer_to_upnp(renderers, key, description.id);
  }
  if (final_key != key) renderer_registry::register_alias(state, key, final_key, "sood_upnp_rekey");
  return final_key;
}

void probe_upnp_for_sood_device(const std::string& address, const std::string& key,
                                const SoodUpnpProbeContext& context) {
  std::vector<std::uint16_t> extra_ports;
  {
    auto locked = context.state->lock();
    if (!locked) return;
    const auto& renderers = locked.value()->renderers;
    if (const auto found = renderers.find(key); found != renderers.end()) {
      if (is_upnp_resolved(found->second) && is_raat_resolved(found->second)) {
        CORVANE_LOG_DEBUG(kSoodUpnpProbeTarget,
                          "SOOD\u2192UPnP probe: skipping {} \u2014 already UPnP+RAAT resolved (raat_port={})",
                          address, optional_port_text(found->second.raat_port));
        return;
      }
      extra_ports = extra_ports_of(found->second);
    }
  }
  const auto found = find_description(address, extra_ports, context);
  if (!found) {
    CORVANE_LOG_INFO(kSoodUpnpProbeTarget, "SOOD\u2192UPnP probe: no UPnP description found for {} on any port", address);
    return;
  }
  const auto& description = found->record;
  CORVANE_LOG_INFO(kSoodUpnpProbeTarget, "SOOD\u2192UPnP upgrade: {} at {} (port {}) \u2192 control_url={}", log_sanitizer::escape_control_bytes(description.name),
                   address, found->port, log_sanitizer::escape_control_bytes(description.control_url));
  Previous previous;
  {
    auto locked = context.state->lock();
    if (!locked) return;
    const auto& renderers = locked.value()->renderers;
    const auto present = renderers.find(key);
    // Another probe or the keepalive moved or removed it meanwhile.
    if (present == renderers.end()) return;
    previous = {present->second.volume_url, present->second.ip, present->second.fixed_volume,
                present->second.raat_port};
  }
  const auto final_key = merge_and_rekey(context.state, key, description, "SOOD renderer");
  if (!final_key) return;
  if (context.emitter) emit_renderer_list(context.emitter, context.state);
  std::optional<renderer::Renderer> final_record;
  {
    auto locked = context.state->lock();
    if (!locked) return;
    const auto& renderers = locked.value()->renderers;
    if (const auto present = renderers.find(*final_key); present != renderers.end()) final_record = present->second;
  }
  if (!final_record || !previous.volume_url.empty() || final_record->volume_url.empty() || !context.emitter) return;
  renderer::Renderer monitored = *final_record;
  monitored.id = *final_key;
  monitored.ip = previous.ip;
  monitored.raat_port = previous.raat_port;
  monitored.fixed_volume = previous.fixed_volume;
  context.listener->start_renderer_volume_monitor(context.emitter, context.state, monitored);
}

void probe_upnp_for_sood_device_ondemand(const std::string& address, const std::string& key,
                                         const SoodUpnpProbeContext& context,
                                         const std::vector<std::uint16_t>& extra_ports) {
  const auto found = find_description(address, extra_ports, context);
  if (!found) {
    CORVANE_LOG_INFO(kSoodUpnpProbeTarget, "[on-demand probe] no UPnP description found for {} on any port", address);
    return;
  }
  CORVANE_LOG_INFO(kSoodUpnpProbeTarget, "[on-demand probe] SOOD\u2192UPnP upgrade: {} at {} (port {}) \u2192 control_url={}",
                   log_sanitizer::escape_control_bytes(found->record.name), address, found->port, log_sanitizer::escape_control_bytes(found->record.control_url));
  (void)merge_and_rekey(context.state, key, found->record, "[on-demand probe] renderer");
}

}  // namespace corvane::upnp
