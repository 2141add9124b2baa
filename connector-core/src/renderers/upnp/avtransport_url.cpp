#include "renderers/upnp/avtransport_url.hpp"

#include <array>
#include <thread>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "model/transport_kind.hpp"
#include "state/app_state_lock.hpp"
#include "discovery/discovery_rules.hpp"
#include "logging/logging.hpp"
#include "registry/renderer_registry.hpp"
#include "upnp/soap/action.hpp"
#include "renderers/upnp/transport_queries.hpp"
#include "discovery/control_url_refresh.hpp"

namespace corvane::control_url {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::control_url";
constexpr int kResolveAttempts = 2;

// "750ms", "1.25s", "3s": how the wait reads in the log.
std::string duration_text(std::chrono::milliseconds elapsed) {
  const auto ms = elapsed.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  auto text = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text + "s";
}

}  // namespace

bool is_connect_level_soap_failure(std::string_view failure) {
  if (failure.empty()) return false;
  static constexpr std::array<std::string_view, 10> kNeedles = {
      "builder error", "connection refused", "connection reset", "timed out",    "timeout",
      "dns error",     "failed to connect",  "error sending request", "invalid url", "relative url without a base"};
  const auto lowered = ascii::lower(failure);
  for (const auto needle : kNeedles) {
    if (lowered.find(needle) != std::string::npos) return true;
  }
  return false;
}

bool is_raat_renderer(std::string_view id, std::string_view transport_type) {
  return (id.size() >= 5 && id.starts_with("raat-")) ||
         corvane::renderer::is_kind(transport_type, corvane::renderer::TransportKind::raat);
}

ControlUrlResolver::ControlUrlResolver(std::shared_ptr<AppStateLock> state, ControlUrlNetwork& network,
                                       ControlUrlServices services)
    : state_(std::move(state)),
      services_(std::move(services)),
      clients_(renderer_clients::renderer_clients_of(*state_)) {
  if (!services_.refresh_renderer_control_urls_from_location) {
    services_.refresh_renderer_control_urls_from_location = [state = state_, &network](const std::string& id) {
      network.refresh_renderer_control_urls_from_location(state, id);
    };
  }
  if (!services_.probe_upnp_for_sood_device_ondemand) {
    services_.probe_upnp_for_sood_device_ondemand = [state = state_, &network](const std::string& ip,
                                                                             const std::string& id,
                                                                             const std::vector<std::uint16_t>& hints) {
      network.probe_upnp_for_sood_device_ondemand(state, id, ip, hints);
    };
  }
  if (!services_.query_intelligence) {
    services_.query_intelligence = [&network](const renderer::Renderer& renderer,
                                              const intelligence::IntelligenceCache& cache) {
      return network.query_intelligence(renderer, cache);
    };
  }
  if (!services_.apply_guidance_to_renderer) {
    services_.apply_guidance_to_renderer = [&network](renderer::Renderer& renderer,
                                                      const intelligence::IntelligenceGuidance& guidance) {
      network.apply_guidance_to_renderer(renderer, guidance);
    };
  }
  if (!services_.guided_probe) {
    services_.guided_probe = [&network](const std::string& ip, const intelligence::IntelligenceGuidance& guidance,
                                        const std::vector<std::uint16_t>& hints) {
      return network.guided_probe(ip, guidance, hints);
    };
  }
  if (!services_.now) services_.now = [] { return std::chrono::steady_clock::now(); };
  if (!services_.sleep) services_.sleep = [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); };
}

Result<AvtSnapshot> ControlUrlResolver::renderer_avt_snapshot(const std::string& id) const {
  auto found = renderer_registry::lookup_renderer(state_, id);
  if (!found) return std::move(found).error();
  const auto* record = &found->renderer;
  AvtSnapshot snapshot{found->canonical_id, record->control_url, record->openhome_playlist_url,
                       record->ip, record->transport_type, record->name, false};
  const bool has_openhome = !snapshot.openhome_playlist_url.empty();
  if (snapshot.control_url.empty()) {
    snapshot.has_usable_path = has_openhome;
  } else if (record->location.empty() &&
             discovery_logic::is_synthetic_avtransport_url(snapshot.control_url, snapshot.ip)) {
    // A guessed URL without a description behind it is not a path unless OpenHome is one.
    snapshot.has_usable_path = has_openhome;
  } else {
    snapshot.has_usable_path = true;
  }
  return snapshot;
}

Result<std::string> ControlUrlResolver::read_renderer_avt_url(const std::string& id) const {
  auto snapshot = renderer_avt_snapshot(id);
  if (!snapshot) return std::move(snapshot).error();
  return std::move(snapshot->control_url);
}

Result<std::string> ControlUrlResolver::ensure_renderer_avt_url(const std::string& id) const {
  for (int attempt = 1; attempt <= kResolveAttempts; ++attempt) {
    auto snapshot = renderer_avt_snapshot(id);
    if (!snapshot) return std::move(snapshot).error();
    if (!snapshot->control_url.empty() && snapshot->has_usable_path) return std::move(snapshot->control_url);
    if (corvane::renderer::is_kind(snapshot->transport_type, corvane::renderer::TransportKind::bluesound)) {
      return fail(fmt::format("Device {} uses Bluesound HTTP transport, not UPnP SOAP", snapshot->name));
    }
    if (corvane::renderer::is_kind(snapshot->transport_type, corvane::renderer::TransportKind::local_native)) {
      return fail(fmt::format(
          "local-native renderer '{}' requires exclusive playback — UPnP control on loopback is not used",
          snapshot->name));
    }
    if (!snapshot->openhome_playlist_url.empty()) {
      return fail(fmt::format("Device {} uses OpenHome playlist transport, not UPnP AVTransport", snapshot->name));
    }
    if (snapshot->ip.empty()) {
      return fail(fmt::format("control_url unavailable for {} — no device IP for re-resolve", snapshot->name));
    }
    CORVANE_LOG_WARN(kTarget, "[Transport] control_url empty for {} — attempting re-resolve from {} (attempt {}/{})",
                     snapshot->name, snapshot->ip, attempt, kResolveAttempts);
    const bool raat_wait = attempt == kResolveAttempts && is_raat_renderer(snapshot->id, snapshot->transport_type);
    // The canonical id: a stale id would miss the direct look-up of the re-resolve.
    resolve_renderer_control_url(snapshot->id, raat_wait ? kRaatUpgradeWaitMs : 0);
    if (auto url = read_renderer_avt_url(id); url && !url->empty()) return std::move(*url);
  }
  auto label = renderer_avt_snapshot(id);
  return fail(fmt::format("control_url unavailable for {} — device may be offline", label ? label->name : id));
}

Result<std::string> ControlUrlResolver::soap_avt_action(const std::string& id, std::string_view action,
                                                        std::string_view argument_xml) const {
  auto url = ensure_renderer_avt_url(id);
  if (!url) return std::move(url).error();
  auto answer = send_at(id, *url, action, argument_xml);
  if (answer || !is_connect_level_soap_failure(answer.error().message)) return answer;
  CORVANE_LOG_WARN(kTarget,
                   "[Transport] SOAP {} connect failure for {} at {} — refreshing control_url from descriptor ({})",
                   action, id, *url, answer.error().message);
  if (services_.refresh_renderer_control_urls_from_location) {
    auto snapshot = renderer_avt_snapshot(id);
    services_.refresh_renderer_control_urls_from_location(snapshot ? snapshot->id : id);
  }
  auto refreshed = ensure_renderer_avt_url(id);
  if (!refreshed) return std::move(refreshed).error();
  return send_at(id, *refreshed, action, argument_xml);
}

Result<std::string> ControlUrlResolver::send_at(const std::string& id, const std::string& control_url,
                                                std::string_view action, std::string_view argument_xml) const {
  if (services_.send_action) return services_.send_action(control_url, action, argument_xml);
  return clients_->of_renderer(id, control_url)->client.under(services_.cancellation).action(action, argument_xml);
}

namespace {

// A renderer's AVTransport reached by id: each action finds the control URL and follows the
// renderer once when it has moved.
class RendererAvTransportRoad final : public upnp::ActionRoad {
 public:
  RendererAvTransportRoad(ControlUrlResolver resolver, std::string id) : resolver_(std::move(resolver)), id_(std::move(id)) {}
  Result<std::string> send(std::string_view action, std::string_view argument_xml) const override {
    return resolver_.soap_avt_action(id_, action, argument_xml);
  }

 private:
  ControlUrlResolver resolver_;
  std::string id_;
};

}  // namespace

upnp::AvTransportClient ControlUrlResolver::avtransport(const std::string& id) const {
  return upnp::AvTransportClient(std::make_shared<const RendererAvTransportRoad>(*this, id));
}

bool ControlUrlResolver::has_playback_url(const std::string& id) const {
  return upnp::renderer_has_playback_url(*state_, id);
}

std::vector<std::uint16_t> ControlUrlResolver::port_hints(const std::string& id) const {
  auto guard = state_->lock();
  if (!guard) return {};
  const auto found = (*guard)->renderers.find(id);
  if (found == (*guard)->renderers.end() || !found->second.raat_port || *found->second.raat_port == 0) return {};
  return {*found->second.raat_port};
}

void ControlUrlResolver::apply_device_guidance(const std::string& id, const std::string& ip, const std::string& name,
                                               const std::vector<std::uint16_t>& hints) const {
  if (!services_.query_intelligence) return;
  intelligence::IntelligenceCache cache;
  {
    auto guard = state_->lock();
    if (!guard) return;
    cache = (*guard)->intelligence_cache;
  }
  std::optional<renderer::Renderer> copy;
  {
    auto guard = state_->lock();
    if (!guard) return;
    const auto found = (*guard)->renderers.find(id);
    if (found == (*guard)->renderers.end()) return;
    copy = found->second;
  }
  const auto guidance = services_.query_intelligence(*copy, cache);
  if (!guidance) return;
  CORVANE_LOG_INFO(kTarget, "[resolve_control_url] intelligence guidance for '{}': transport={}", name,
                   guidance->suggested_transport ? fmt::format("Some(\"{}\")", *guidance->suggested_transport)
                                                 : std::string("None"));
  if (services_.apply_guidance_to_renderer) {
    auto guard = state_->lock();
    if (!guard) return;
    if (const auto found = (*guard)->renderers.find(id); found != (*guard)->renderers.end()) {
      services_.apply_guidance_to_renderer(found->second, *guidance);
    }
  }
  if (!services_.guided_probe) return;
  const auto [control, openhome] = services_.guided_probe(ip, *guidance, hints);
  auto guard = state_->lock();
  if (!guard) return;
  const auto found = (*guard)->renderers.find(id);
  if (found == (*guard)->renderers.end()) return;
  auto& record = found->second;
  // A probe answer for another host is never written: the URL must point at this device.
  if (!control.empty() && control != kBluesoundSentinel &&
      discovery_logic::control_url_host_matches_ip(control, record.ip)) {
    record.control_url = control;
    record.can_play = true;
  }
  if (!openhome.empty() && discovery_logic::control_url_host_matches_ip(openhome, record.ip)) {
    record.openhome_playlist_url = openhome;
    corvane::renderer::set_transport_type(record, "openhome");
    record.can_play = true;
  }
  if (control == kBluesoundSentinel) {
    corvane::renderer::set_transport_type(record, "bluesound");
    record.can_play = true;
  }
}

void ControlUrlResolver::resolve_renderer_control_url(const std::string& id, std::uint64_t raat_wait_ms) const {
  std::string ip;
  std::string transport_type;
  std::string name;
  {
    auto guard = state_->lock();
    if (!guard) return;
    const auto found = (*guard)->renderers.find(id);
    if (found == (*guard)->renderers.end()) return;
    const auto& record = found->second;
    ip = record.ip;
    transport_type = record.transport_type;
    name = record.name;
    const bool guessed = record.location.empty() && discovery_logic::is_synthetic_avtransport_url(record.control_url, record.ip);
    const bool has_path = (!record.control_url.empty() && !guessed) || !record.openhome_playlist_url.empty();
    if (has_path || ip.empty()) return;
  }
  if (corvane::renderer::is_kind(transport_type, corvane::renderer::TransportKind::local_native)) {
    CORVANE_LOG_WARN(kTarget, "[resolve_control_url] skipping UPnP resolve for local-native '{}'", name);
    return;
  }
  if (services_.refresh_renderer_control_urls_from_location) {
    services_.refresh_renderer_control_urls_from_location(id);
    if (has_playback_url(id)) return;
  }
  const auto hints = port_hints(id);
  if (services_.probe_upnp_for_sood_device_ondemand) {
    services_.probe_upnp_for_sood_device_ondemand(ip, id, hints);
    if (has_playback_url(id)) return;
  }
  apply_device_guidance(id, ip, name, hints);
  if (has_playback_url(id) || raat_wait_ms == 0 || !is_raat_renderer(id, transport_type)) return;
  const auto start = services_.now();
  services_.sleep(std::chrono::milliseconds(kRaatUpgradePollMs));
  for (;;) {
    const auto elapsed = services_.now() - start;
    if (has_playback_url(id)) {
      CORVANE_LOG_INFO(kTarget, "[resolve_control_url] UPnP upgrade completed for '{}' after {}", name,
                       duration_text(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed)));
      return;
    }
    if (elapsed >= std::chrono::milliseconds(raat_wait_ms)) return;
    services_.sleep(std::chrono::milliseconds(kRaatUpgradePollMs));
  }
}

}  // namespace corvane::control_url
