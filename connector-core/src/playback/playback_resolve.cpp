#include "playback/playback_resolve.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "discovery/discovery_rules.hpp"
#include "logging/logging.hpp"
#include "model/transport_kind.hpp"
#include "playback/playback_areas.hpp"
#include "state/device_guidance.hpp"
#include "registry/discovery_face.hpp"
#include "registry/dual_stack_orphan_recovery.hpp"
#include "renderers/renderer_driver.hpp"
#include "renderers/upnp/avtransport_url.hpp"
#include "state/app_state_lock.hpp"

namespace corvane::playback_resolve {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::playback_resolve";
constexpr std::chrono::seconds kRediscoveryLimit{3};

std::string ports_text(const std::vector<std::uint16_t>& ports) {
  return fmt::format("[{}]", fmt::join(ports, ", "));
}

bool is_raat(const ResolveRequest& request) {
  return corvane::renderer::is_kind(request.discovered_transport, corvane::renderer::TransportKind::raat) ||
         request.profile.has(device_profile::DeviceFlag::found_by_sood);
}

bool is_bluesound(const PlaybackUrls& urls) {
  return corvane::renderer::is_kind(urls.transport_type, corvane::renderer::TransportKind::bluesound);
}

bool has_url(const PlaybackUrls& urls) { return !urls.control_url.empty() || !urls.openhome_playlist_url.empty(); }

std::string registry_ip(app_state_lock::AppStateLock& state, const std::string& id) {
  auto locked = state.lock();
  if (!locked) return {};
  const auto found = (*locked)->renderers.find(id);
  return found == (*locked)->renderers.end() ? std::string() : found->second.ip;
}

// Runs a blocking probe for at most `limit`; an unfinished probe goes on alone and its
// answer is dropped.
std::optional<bool> run_with_limit(std::function<bool()> probe, std::chrono::milliseconds limit) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<bool> answer;  // guarded by mutex
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, probe = std::move(probe)] {
    const bool answer = probe();
    {
      std::lock_guard lock(shared->mutex);
      shared->answer = answer;
    }
    shared->done.notify_all();
  }).detach();
  std::unique_lock lock(shared->mutex);
  shared->done.wait_for(lock, limit, [&] { return shared->answer.has_value(); });
  return shared->answer;
}

}  // namespace

bool guidance_playback_unusable(const renderer::Renderer& renderer) {
  if (!renderer.intelligence_transport) return false;
  const std::string& transport = *renderer.intelligence_transport;
  if (transport == "upnp" || transport == "upnp_avt" || transport == "openhome") {
    return renderer.control_url.empty() && renderer.openhome_playlist_url.empty();
  }
  if (transport == "bluesound" || transport == "bluesound_http") {
    return renderer_driver::driver_of(renderer).play_road() != renderer_driver::PlayRoad::bluos;
  }
  return false;
}

std::vector<std::uint16_t> sood_probe_hint_ports(std::optional<std::uint16_t> raat_port) {
  if (raat_port && *raat_port != 0) return {*raat_port};
  return {};
}

void refresh_urls_from_state(app_state_lock::AppStateLock& state, std::string_view renderer_id, PlaybackUrls& urls) {
  auto locked = state.lock();
  if (!locked) return;
  const auto found = (*locked)->renderers.find(std::string(renderer_id));
  if (found == (*locked)->renderers.end()) return;
  const auto& record = found->second;
  if (!record.control_url.empty()) urls.control_url = record.control_url;
  if (!record.openhome_playlist_url.empty()) urls.openhome_playlist_url = record.openhome_playlist_url;
  urls.transport_type = record.transport_type;
}

void apply_guided_probe_results(app_state_lock::AppStateLock& state, std::string_view renderer_id,
                                std::string_view avt_url, std::string_view openhome_url, PlaybackUrls& urls,
                                std::string_view caller_label, std::string_view ip) {
  const std::string id(renderer_id);
  const bool bluesound = avt_url == control_url::kBluesoundSentinel;
  if (!avt_url.empty() && !bluesound) {
    CORVANE_LOG_INFO(kTarget, "{} intelligence probe resolved AVT: {}", caller_label, avt_url);
    urls.control_url = std::string(avt_url);
    auto locked = state.lock();
    if (locked) {
      if (auto found = (*locked)->renderers.find(id); found != (*locked)->renderers.end()) {
        auto& record = found->second;
        if (discovery_logic::control_url_host_matches_ip(avt_url, record.ip) &&
            !discovery_logic::is_synthetic_avtransport_url(avt_url, record.ip)) {
          record.control_url = std::string(avt_url);
          record.can_play = true;
        }
      }
    }
  }
  if (!openhome_url.empty()) {
    CORVANE_LOG_INFO(kTarget, "{} intelligence probe resolved OpenHome: {}", caller_label, openhome_url);
    urls.openhome_playlist_url = std::string(openhome_url);
    auto locked = state.lock();
    if (locked) {
      if (auto found = (*locked)->renderers.find(id); found != (*locked)->renderers.end()) {
        auto& record = found->second;
        if (discovery_logic::control_url_host_matches_ip(openhome_url, record.ip)) {
          record.openhome_playlist_url = std::string(openhome_url);
          corvane::renderer::set_transport_type(record, "openhome");
          record.can_play = true;
        }
      }
    }
  }
  if (bluesound) {
    urls.transport_type = "bluesound";
    CORVANE_LOG_INFO(kTarget, "{} intelligence probe identified Bluesound at {}", caller_label, ip);
    auto locked = state.lock();
    if (locked) {
      if (auto found = (*locked)->renderers.find(id); found != (*locked)->renderers.end()) {
        corvane::renderer::set_transport_type(found->second, "bluesound");
        found->second.can_play = true;
      }
    }
  }
}

void commit_renderer_playback_urls(app_state_lock::AppStateLock& state, std::string_view renderer_id,
                                   std::string_view control_url, std::string_view openhome_url,
                                   const std::optional<std::string>& transport_override) {
  auto locked = state.lock();
  if (!locked) return;
  const auto found = (*locked)->renderers.find(std::string(renderer_id));
  if (found == (*locked)->renderers.end()) return;
  auto& record = found->second;
  if (!control_url.empty() && record.control_url.empty() &&
      discovery_logic::control_url_host_matches_ip(control_url, record.ip) &&
      !discovery_logic::is_synthetic_avtransport_url(control_url, record.ip)) {
    record.control_url = std::string(control_url);
    record.can_play = true;
  }
  if (!openhome_url.empty() && record.openhome_playlist_url.empty()) {
    record.openhome_playlist_url = std::string(openhome_url);
    record.can_play = true;
    if (record.control_url.empty()) corvane::renderer::set_transport_type(record, "openhome");
  }
  if (transport_override) corvane::renderer::set_transport_type(record, *transport_override);
}

void try_discovered_transport_fallback(playback::PlaybackAreas& areas, const SharedState& state,
                                       const ResolveRequest& request,
                                       const std::vector<std::uint16_t>& hint_ports, PlaybackUrls& urls) {
  bool unusable = false;
  {
    auto locked = state->lock();
    if (locked) {
      const auto found = (*locked)->renderers.find(request.renderer_id);
      unusable = found != (*locked)->renderers.end() && guidance_playback_unusable(found->second);
    }
  }
  if (!unusable || !is_raat(request) || request.ip.empty()) return;
  CORVANE_LOG_INFO(kTarget,
                   "{} intelligence guidance unusable (no control URL) \u2014 falling back to discovered transport_type={} "
                   "hint_ports={} device='{}'",
                   request.caller_label, request.discovered_transport, ports_text(hint_ports), request.name);
  {
    auto locked = state->lock();
    if (locked) {
      if (auto found = (*locked)->renderers.find(request.renderer_id); found != (*locked)->renderers.end()) {
        found->second.intelligence_transport.reset();
      }
    }
  }
  if (!has_url(urls)) {
    // Without endpoint probes no port answers.
    const auto pair = areas.probes() != nullptr ? areas.probes()->probe_upnp_ports(request.ip, hint_ports) : std::nullopt;
    if (pair) {
      CORVANE_LOG_INFO(kTarget, "{} discovered-transport UPnP probe succeeded on hint port(s) {}", request.caller_label,
                       ports_text(hint_ports));
      urls.control_url = pair->first;
      urls.openhome_playlist_url = pair->second;
      commit_renderer_playback_urls(*state, request.renderer_id, urls.control_url, urls.openhome_playlist_url,
                                    std::nullopt);
    }
  }
  if (!has_url(urls)) {
    areas.control_url_network().probe_upnp_for_sood_device_ondemand(state, request.renderer_id, request.ip, hint_ports);
    auto locked = state->lock();
    if (locked) {
      if (auto found = (*locked)->renderers.find(request.renderer_id); found != (*locked)->renderers.end()) {
        if (!found->second.control_url.empty()) urls.control_url = found->second.control_url;
        if (!found->second.openhome_playlist_url.empty()) urls.openhome_playlist_url = found->second.openhome_playlist_url;
      }
    }
  }
}

Result<PlaybackUrls> resolve_missing_playback_endpoints(playback::PlaybackAreas& areas, const SharedState& state,
                                                        ResolveRequest request) {
  const std::string& label = request.caller_label;
  PlaybackUrls& urls = request.urls;
  const auto commit = [&](bool from_registry) {
    const std::optional<std::string> override_type =
        !from_registry && is_bluesound(urls) ? std::optional<std::string>("bluesound") : std::nullopt;
    commit_renderer_playback_urls(*state, request.renderer_id, urls.control_url, urls.openhome_playlist_url,
                                  override_type);
    return urls;
  };

  if (const std::string current_ip = registry_ip(*state, request.renderer_id);
      dual_stack_orphan_recovery::is_upnp_rediscovery_pending(dual_stack_orphan_recovery::records_of(*state),
                                                              current_ip)) {
    // The task holds the state, which holds `areas`.
    const auto found = run_with_limit([&areas, state, current_ip] {
      // Without endpoint probes no renderer is registered.
      auto* const probes = areas.probes();
      return probes != nullptr && probes->rediscovery_probe(state, current_ip);
    },
                                      std::chrono::duration_cast<std::chrono::milliseconds>(kRediscoveryLimit));
    if (found && *found) dual_stack_orphan_recovery::clear_pending_if_playable_upnp_at_ip(*state, current_ip);
  }
  {
    auto locked = state->lock();
    if (locked) {
      const auto& renderers = (*locked)->renderers;
      if (const auto reason = discovery_face::roon_only_no_audio_reason(renderers, request.renderer_id,
                                                                          dual_stack_orphan_recovery::records_of(*state))) {
        CORVANE_LOG_WARN(kTarget, "{} '{}' {}", label, request.name, *reason);
        return fail(*reason);
      }
      const auto found = renderers.find(request.renderer_id);
      const std::string ip = found == renderers.end() ? std::string() : found->second.ip;
      if (const auto* sibling = discovery_face::playable_sibling(renderers, request.renderer_id, ip)) {
        urls.control_url = sibling->control_url;
        urls.openhome_playlist_url = sibling->openhome_playlist_url;
        urls.transport_type = sibling->transport_type;
      }
    }
  }
  if (has_url(urls) || is_bluesound(urls)) return commit(true);

  const auto hint_ports = sood_probe_hint_ports(request.raat_port);
  CORVANE_LOG_INFO(kTarget, "{} {} has no control_url \u2014 running on-demand UPnP probe (hint_ports={})", label,
                   request.name, ports_text(hint_ports));
  if (!request.ip.empty()) {
    areas.control_url_network().probe_upnp_for_sood_device_ondemand(state, request.renderer_id, request.ip, hint_ports);
    refresh_urls_from_state(*state, request.renderer_id, urls);
    if (has_url(urls)) return commit(false);

    {
      intelligence::IntelligenceCache cache;
      std::optional<renderer::Renderer> record;
      {
        auto locked = state->lock();
        if (locked) {
          cache = (*locked)->intelligence_cache;
          const auto found = (*locked)->renderers.find(request.renderer_id);
          if (found != (*locked)->renderers.end()) record = found->second;
        }
      }
      if (cache && record) {
        if (const auto guidance = areas.control_url_network().query_intelligence(*record, cache)) {
          CORVANE_LOG_INFO(kTarget, "{} intelligence guidance: transport={}", label,
                           guidance->suggested_transport ? fmt::format("Some(\"{}\")", *guidance->suggested_transport)
                                                         : std::string("None"));
          {
            auto locked = state->lock();
            if (locked) {
              if (auto found = (*locked)->renderers.find(request.renderer_id); found != (*locked)->renderers.end()) {
                areas.control_url_network().apply_guidance_to_renderer(found->second, *guidance);
              }
            }
          }
          const auto [avt, openhome] = areas.control_url_network().guided_probe(request.ip, *guidance, hint_ports);
          apply_guided_probe_results(*state, request.renderer_id, avt, openhome, urls, label, request.ip);
        }
      }
    }
    try_discovered_transport_fallback(areas, state, request, hint_ports, urls);
    refresh_urls_from_state(*state, request.renderer_id, urls);
  }
  if (has_url(urls)) return commit(false);
  if (!is_bluesound(urls) && !request.ip.empty() && areas.bluos() != nullptr &&
      areas.bluos()->bluos_probe_device(request.ip)) {
    urls.transport_type = "bluesound";
    CORVANE_LOG_INFO(kTarget, "{} Bluesound HTTP detected at {} \u2014 routing to Bluesound path", label, request.ip);
    auto locked = state->lock();
    if (locked) {
      if (auto found = (*locked)->renderers.find(request.renderer_id); found != (*locked)->renderers.end()) {
        corvane::renderer::set_transport_type(found->second, "bluesound");
        found->second.can_play = true;
      }
    }
  }
  if (!has_url(urls)) {
    if (is_bluesound(urls)) return commit(false);
    if (is_raat(request)) {
      CORVANE_LOG_WARN(kTarget, "{} SOOD device '{}' \u2014 {} (discovered_transport={})", label, request.name,
                       kRoonOnlyText, request.discovered_transport);
      return fail(std::string(kRoonOnlyText));
    }
    CORVANE_LOG_WARN(kTarget, "{} device '{}' has no playback endpoint", label, request.name);
    return fail(fmt::format(
        "No playback path available for '{}'. It may only support volume control, or it may need a firmware update.",
        request.name));
  }
  return commit(false);
}

}  // namespace corvane::playback_resolve
