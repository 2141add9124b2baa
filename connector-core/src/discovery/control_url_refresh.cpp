#include "discovery/control_url_refresh.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "model/transport_kind.hpp"
#include "state/app_state_lock.hpp"
#include "discovery/discovery_probes.hpp"
#include "discovery/discovery_rules.hpp"
#include "logging/logging.hpp"
#include "upnp/openhome_services.hpp"

namespace corvane::upnp {
namespace {

constexpr std::string_view kControlUrlRefreshTarget = "corvane_connector_core::upnp";

struct RendererCopy {
  std::string ip;
  std::string transport_type;
  std::string name;
  std::string location;
  std::string control_url;
};

std::optional<renderer::Renderer> fetch_within_limit(const std::string& url, const DescriptionFetchContext& context,
                                                     bool log_failures, const RendererCopy& renderer) {
  auto outcome = fetch_renderer_description_within(url, kDescriptionTimeout, context);
  if (!outcome) {
    if (log_failures) {
      CORVANE_LOG_WARN(kControlUrlRefreshTarget, "[upnp] descriptor refresh timed out for '{}' at {}", renderer.name, url);
    }
    return std::nullopt;
  }
  if (!*outcome) {
    if (log_failures) {
      CORVANE_LOG_WARN(kControlUrlRefreshTarget, "[upnp] descriptor refresh failed for '{}' at {}: {}", renderer.name, url,
                       outcome->error().message);
    }
    return std::nullopt;
  }
  return std::move(**outcome);
}

}  // namespace

bool renderer_has_playback_url(app_state_lock::AppStateLock& state, std::string_view key) {
  auto locked = state.lock();
  if (!locked) return false;
  const auto found = (*locked)->renderers.find(std::string(key));
  if (found == (*locked)->renderers.end()) return false;
  return !found->second.control_url.empty() || !found->second.openhome_playlist_url.empty();
}

bool refresh_renderer_control_urls_from_location(const std::string& key,
                                                 const std::shared_ptr<app_state_lock::AppStateLock>& state,
                                                 const DescriptionFetchContext& context) {
  RendererCopy copy;
  std::vector<std::uint16_t> extra_ports;
  {
    auto locked = state->lock();
    if (!locked) return false;
    const auto found = (*locked)->renderers.find(key);
    if (found == (*locked)->renderers.end()) return false;
    const auto& renderer = found->second;
    copy = RendererCopy{renderer.ip, renderer.transport_type, renderer.name, renderer.location, renderer.control_url};
    if (renderer.raat_port && *renderer.raat_port != 0) extra_ports.push_back(*renderer.raat_port);
  }
  if (copy.ip.empty()) return false;
  if (corvane::renderer::is_kind(copy.transport_type, corvane::renderer::TransportKind::local_native)) {
    CORVANE_LOG_WARN(kControlUrlRefreshTarget, "[resolve_control_url] skipping UPnP refresh for local-native '{}'", copy.name);
    return false;
  }

  DescriptionFetchContext fetch_context = context;
  fetch_context.state = state;
  fetch_context.rejections = nullptr;

  std::optional<renderer::Renderer> fetched;
  if (!copy.location.empty()) fetched = fetch_within_limit(copy.location, fetch_context, true, copy);
  if (!fetched) {
    for (const auto& probe : discovery_probes::descriptor_probes(extra_ports)) {
      const auto url = fmt::format("http://{}:{}{}", copy.ip, probe.port, probe.path);
      fetched = fetch_within_limit(url, fetch_context, false, copy);
      if (fetched) break;
    }
  }
  if (!fetched) return false;

  {
    auto locked = state->lock();
    if (locked) {
      const auto found = (*locked)->renderers.find(key);
      if (found != (*locked)->renderers.end()) {
        // The stale endpoints go only when the fresh description supplies new ones; one from
        // another address, or naming another host, leaves the renderer as it was.
        auto updated = found->second;
        updated.control_url.clear();
        updated.volume_url.clear();
        updated.can_play = false;
        if (discovery_logic::apply_descriptor_control_urls(updated, *fetched)) {
          oh_detect::merge_openhome_detection(updated, *fetched);
          found->second = std::move(updated);
        }
        oh_detect::log_oh_detect(found->second);
      }
    }
  }
  if (!fetched->control_url.empty() && fetched->control_url != copy.control_url) {
    CORVANE_LOG_INFO(kControlUrlRefreshTarget, "[upnp] control_url_refreshed device='{}' old='{}' new='{}'", copy.name,
                     copy.control_url, fetched->control_url);
  }
  return renderer_has_playback_url(*state, key);
}

}  // namespace corvane::upnp
