#include "discovery/capability_probes.hpp"

#include <fmt/format.h>

#include "state/app_state_lock.hpp"
#include "logging/log_sanitizer.hpp"
#include "logging/logging.hpp"
#include "discovery/raat_variable_volume.hpp"
#include "upnp/control_url_checks.hpp"
#include "upnp/soap/scpd.hpp"

namespace corvane::upnp {
namespace {

constexpr std::string_view kCapabilityProbesTarget = "corvane_connector_core::upnp";

std::string port_text(const std::optional<std::uint16_t>& port) {
  return port ? fmt::format("Some({})", *port) : std::string("None");
}

}  // namespace

RaatProbeAnswer probe_raat(const RaatProbeInput& input, const RendererProbes& services,
                           const Cancellation& cancellation) {
  if (input.ip.empty()) return {};
  const auto name = log_sanitizer::escape_control_bytes(input.friendly_name);
  if (!input.is_roon_ready) {
    CORVANE_LOG_INFO(kCapabilityProbesTarget, "Skipping RAAT probe for {} (not roon_ready)", name);
    return {};
  }
  if (input.state) {
    if (const auto cached = cached_raat_for_existing(*input.state, input.udn, input.ip)) {
      CORVANE_LOG_INFO(kCapabilityProbesTarget, "Skipping RAAT re-probe for {} (ip={}) — already resolved (raat_port={})",
                       name, input.ip, port_text(cached->first));
      return RaatProbeAnswer{std::nullopt, cached->first, cached->second, true};
    }
  }
  CORVANE_LOG_INFO(kCapabilityProbesTarget, "Discovering RAAT port for {} (ip={})...", name, input.ip);
  const auto port = services.raat()->discover_raat_port(input.ip, cancellation);
  if (port) {
    CORVANE_LOG_INFO(kCapabilityProbesTarget, "RAAT port found for {}: {}", name, *port);
    const bool refused = !raat::has_variable_volume(input.ip, *port, *services.raat(), cancellation);
    return RaatProbeAnswer{std::nullopt, port, refused, true};
  }
  CORVANE_LOG_WARN(kCapabilityProbesTarget, "RAAT probe found no port for {} — will use UPnP SOAP volume", name);
  return RaatProbeAnswer{std::nullopt, std::nullopt, false, true};
}

std::vector<std::string> probe_sink_protocols(const std::string& connection_manager_url,
                                              const std::string& friendly_name, const RendererProbes& services,
                                              const Cancellation& cancellation) {
  if (connection_manager_url.empty()) return {};
  auto protocols = services.sink_protocols()->get_protocol_info(connection_manager_url, cancellation);
  if (!protocols) {
    CORVANE_LOG_WARN(kCapabilityProbesTarget, "GetProtocolInfo failed for {}: {} — will use defaults",
                     log_sanitizer::escape_control_bytes(friendly_name),
                     log_sanitizer::escape_control_bytes(protocols.error().message));
    return {};
  }
  CORVANE_LOG_INFO(kCapabilityProbesTarget, "GetProtocolInfo for {}: {} protocols", log_sanitizer::escape_control_bytes(friendly_name),
                   protocols->size());
  return std::move(*protocols);
}

bool probe_set_next(const std::string& scpd_url, const std::string& friendly_name, const Cancellation& cancellation) {
  if (scpd_url.empty()) return false;
  const auto supported = soap::fetch_avt_supports_set_next(scpd_url, cancellation);
  if (!supported) {
    CORVANE_LOG_WARN(kCapabilityProbesTarget, "AVTransport SCPD failed for {}: {}", log_sanitizer::escape_control_bytes(friendly_name),
                     log_sanitizer::escape_control_bytes(supported.error().message));
    return false;
  }
  CORVANE_LOG_INFO(kCapabilityProbesTarget, "AVTransport SCPD for {}: SetNextAVTransportURI={}",
                   log_sanitizer::escape_control_bytes(friendly_name), *supported);
  return *supported;
}

std::optional<std::pair<std::optional<std::uint16_t>, bool>> cached_raat_for_existing(
    app_state_lock::AppStateLock& state, const std::string& id, const std::string& ip) {
  auto locked = state.lock();
  if (!locked) return std::nullopt;
  const auto& renderers = (*locked)->renderers;
  if (renderers.empty()) return std::nullopt;
  const renderer::Renderer* candidate = nullptr;
  if (const auto found = renderers.find(id); found != renderers.end()) {
    candidate = &found->second;
    if (candidate->control_url.empty() || !candidate->can_play) return std::nullopt;
  } else {
    for (const auto& [key, record] : renderers) {
      if (record.ip == ip && !record.control_url.empty() && record.can_play) {
        candidate = &record;
        break;
      }
    }
  }
  if (candidate == nullptr) return std::nullopt;
  if (candidate->location.empty() && discovery_logic::is_synthetic_avtransport_url(candidate->control_url, candidate->ip) &&
      candidate->openhome_playlist_url.empty()) {
    return std::nullopt;
  }
  if (candidate->raat_port) return std::make_pair(candidate->raat_port, candidate->fixed_volume);
  if (candidate->raat_probed) return std::make_pair(std::optional<std::uint16_t>(), candidate->fixed_volume);
  return std::nullopt;
}

}  // namespace corvane::upnp
