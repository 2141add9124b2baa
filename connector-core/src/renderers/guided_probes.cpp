#include "renderers/guided_probes.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/http_client.hpp"
#include "common/utf8.hpp"
#include "logging/log_sanitizer.hpp"
#include "logging/logging.hpp"
#include "net/network_interfaces.hpp"
#include "renderers/bluos/bluos_blocking.hpp"
#include "state/app_state_lock.hpp"
#include "upnp/lan_peer_checks.hpp"

namespace corvane::intelligence {
namespace {

constexpr std::string_view kGuidedProbesTarget = "corvane_connector_core::intelligence";
constexpr std::size_t kMaxDescription = 512 * 1024;

std::optional<std::string> control_url_after(std::string_view xml, std::string_view service, std::string_view host,
                                             std::uint16_t port) {
  const auto at = xml.find(service);
  if (at == std::string_view::npos) return std::nullopt;
  const auto rest = xml.substr(at);
  constexpr std::string_view kOpen = "<controlURL>";
  const auto open = rest.find(kOpen);
  const auto close = rest.find("</controlURL>");
  if (open == std::string_view::npos || close == std::string_view::npos) return std::nullopt;
  const auto value_start = open + kOpen.size();
  if (close < value_start + 1) return std::nullopt;
  return make_absolute_url(host, port, ascii::trim(rest.substr(value_start, close - value_start)));
}

using Extractor = std::optional<std::string> (*)(std::string_view, std::string_view, std::uint16_t);

struct SweepHit {
  std::string url;
  std::string body;
  std::uint16_t port = 0;
};

// The first description on the ports and paths whose extraction names the device itself. A
// description may point its control URL anywhere; one that names another host is passed over.
std::optional<SweepHit> sweep(const std::string& ip, const std::vector<std::uint16_t>& ports,
                              const SweepOptions& options, Extractor extract) {
  if (!network_interfaces::Ipv4Address::parse(ip)) return std::nullopt;
  const HttpClient client({.total_timeout = options.request_limit});
  for (const auto port : ports) {
    for (const auto& path : options.paths) {
      HttpRequest request;
      request.url = fmt::format("http://{}:{}{}", ip, port, path);
      request.max_response_bytes = kMaxDescription;
      auto answer = client.send(std::move(request));
      if (!answer || !answer->is_success() || !utf8::is_valid_utf8(answer->body)) continue;
      auto url = extract(answer->body, ip, port);
      if (!url) continue;
      if (!upnp::url_names_device(*url, ip)) {
        CORVANE_LOG_DEBUG(kGuidedProbesTarget, "[intelligence] control URL of {}:{} names another host \u2014 ignored", ip, port);
        continue;
      }
      return SweepHit{std::move(*url), std::move(answer->body), port};
    }
  }
  return std::nullopt;
}

}  // namespace

std::string make_absolute_url(std::string_view host, std::uint16_t port, std::string_view url) {
  if (url.size() >= 4 && url.substr(0, 4) == "http") return std::string(url);
  if (!url.empty() && url.front() == '/') return fmt::format("http://{}:{}{}", host, port, url);
  return fmt::format("http://{}:{}/{}", host, port, url);
}

std::vector<std::uint16_t> merge_probe_ports(const std::vector<std::uint16_t>& preferred,
                                             const std::vector<std::uint16_t>& base) {
  std::vector<std::uint16_t> merged;
  const auto take = [&](std::uint16_t port) {
    if (port != 0 && std::find(merged.begin(), merged.end(), port) == merged.end()) merged.push_back(port);
  };
  for (const auto port : preferred) take(port);
  for (const auto port : base) take(port);
  return merged;
}

std::optional<std::string> extract_avt_url_from_xml(std::string_view xml, std::string_view host, std::uint16_t port) {
  if (xml.find("AVTransport") == std::string_view::npos) return std::nullopt;
  return control_url_after(xml, "urn:schemas-upnp-org:service:AVTransport", host, port);
}

std::optional<std::string> extract_openhome_url_from_xml(std::string_view xml, std::string_view host,
                                                         std::uint16_t port) {
  return control_url_after(xml, "urn:av-openhome-org:service:Playlist", host, port);
}

std::optional<std::pair<std::string, std::string>> probe_upnp_ports(const std::string& ip,
                                                                    const std::vector<std::uint16_t>& extra_ports,
                                                                    const SweepOptions& options) {
  const auto hit = sweep(ip, merge_probe_ports(extra_ports, options.upnp_ports), options, &extract_avt_url_from_xml);
  if (!hit) return std::nullopt;
  CORVANE_LOG_INFO(kGuidedProbesTarget, "[intelligence] UPnP probe found AVT at {}:{} \u2192 {}", ip, hit->port, log_sanitizer::escape_control_bytes(hit->url));
  auto openhome = extract_openhome_url_from_xml(hit->body, ip, hit->port);
  if (openhome && !upnp::url_names_device(*openhome, ip)) openhome.reset();
  return std::pair{hit->url, openhome.value_or("")};
}

std::optional<std::string> probe_openhome_ports(const std::string& ip, const SweepOptions& options) {
  const auto hit = sweep(ip, merge_probe_ports({}, options.openhome_ports), options, &extract_openhome_url_from_xml);
  if (!hit) return std::nullopt;
  CORVANE_LOG_INFO(kGuidedProbesTarget, "[intelligence] OpenHome probe found at {}:{} \u2192 {}", ip, hit->port, log_sanitizer::escape_control_bytes(hit->url));
  return hit->url;
}

std::pair<std::string, std::string> guided_probe(const std::string& ip, const IntelligenceGuidance& guidance,
                                                 const std::vector<std::uint16_t>& extra_ports,
                                                 const SweepOptions& options) {
  const std::string transport = guidance.suggested_transport.value_or("");
  if (transport == "bluesound" || transport == "bluesound_http") {
    if (!bluesound::probe_device_blocking(ip)) return {};
    CORVANE_LOG_INFO(kGuidedProbesTarget, "[intelligence] Bluesound API confirmed at {}", ip);
    return {std::string(kBluesoundSentinel), ""};
  }
  if (transport == "openhome") {
    if (auto playlist = probe_openhome_ports(ip, options)) return {"", std::move(*playlist)};
  }
  if (auto found = probe_upnp_ports(ip, extra_ports, options)) return std::move(*found);
  return {};
}

void background_intelligence_probe(const std::string& renderer_id,
                                   const std::shared_ptr<app_state_lock::AppStateLock>& state,
                                   const ProbeOptions& options) {
  renderer::Renderer clone;
  IntelligenceCache cache;
  {
    auto locked = state->lock();
    if (!locked) return;
    const auto& renderers = locked.value()->renderers;
    const auto found = renderers.find(renderer_id);
    if (found == renderers.end()) return;
    const auto& r = found->second;
    if (!r.control_url.empty() || !r.openhome_playlist_url.empty() ||
        renderer::transport_kind_of(r) == renderer::TransportKind::bluesound) {
      return;
    }
    clone = r;
    cache = locked.value()->intelligence_cache;
  }
  const auto guidance = query_intelligence(clone, cache, options.query);
  if (!guidance) return;
  {
    auto locked = state->lock();
    if (locked) {
      auto& renderers = locked.value()->renderers;
      if (const auto found = renderers.find(renderer_id); found != renderers.end()) {
        apply_guidance_to_renderer(found->second, *guidance);
      }
    }
  }
  if (clone.ip.empty()) return;
  std::vector<std::uint16_t> extra_ports;
  if (clone.raat_port && *clone.raat_port != 0) extra_ports.push_back(*clone.raat_port);
  const auto [avt, openhome] = guided_probe(clone.ip, *guidance, extra_ports, options.sweep);
  if (avt.empty() && openhome.empty()) {
    CORVANE_LOG_DEBUG(kGuidedProbesTarget, "[intelligence] guided probe found nothing for {}", log_sanitizer::escape_control_bytes(clone.name));
    return;
  }
  bool upgraded = false;
  {
    auto locked = state->lock();
    if (!locked) return;
    auto& renderers = locked.value()->renderers;
    const auto found = renderers.find(renderer_id);
    if (found == renderers.end()) return;
    auto& r = found->second;
    if (!avt.empty() && avt != kBluesoundSentinel && r.control_url.empty()) {
      r.control_url = avt;
      r.can_play = true;
      upgraded = true;
      CORVANE_LOG_INFO(kGuidedProbesTarget, "[intelligence] upgraded {} with UPnP AVT URL", log_sanitizer::escape_control_bytes(r.name));
    }
    if (!openhome.empty() && r.openhome_playlist_url.empty()) {
      r.openhome_playlist_url = openhome;
      renderer::set_transport_type(r, "openhome");
      r.can_play = true;
      upgraded = true;
      CORVANE_LOG_INFO(kGuidedProbesTarget, "[intelligence] upgraded {} with OpenHome URL", log_sanitizer::escape_control_bytes(r.name));
    }
    if (avt == kBluesoundSentinel) {
      renderer::set_transport_type(r, "bluesound");
      r.can_play = true;
      upgraded = true;
      CORVANE_LOG_INFO(kGuidedProbesTarget, "[intelligence] upgraded {} as Bluesound device", log_sanitizer::escape_control_bytes(r.name));
    }
  }
  if (upgraded) CORVANE_LOG_INFO(kGuidedProbesTarget, "[intelligence] background probe upgraded renderer {}", log_sanitizer::escape_control_bytes(renderer_id));
}

}  // namespace corvane::intelligence
