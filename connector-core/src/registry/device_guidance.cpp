#include "registry/device_guidance.hpp"

#include "renderers/renderer.hpp"

namespace corvane::intelligence {

IntelligenceCache new_intelligence_cache() {
  return std::make_shared<PoisonMutex<IntelligenceCacheMap>>();
}

bool guidance_playback_unusable(const renderer::Renderer& renderer) {
  if (!renderer.intelligence_transport) return false;
  const std::string& transport = *renderer.intelligence_transport;
  if (transport == "upnp" || transport == "upnp_avt" || transport == "openhome") {
    return renderer.control_url.empty() && renderer.openhome_playlist_url.empty();
  }
  if (transport == "bluesound" || transport == "bluesound_http") return renderer.transport_type != "bluesound";
  return false;
}

}  // namespace corvane::intelligence
