#pragma once
// What the local-file play hands to its network renderers' paths (UPnP and BluOS).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "playback/play_local_file.hpp"
#include "proxy/streams.hpp"
#include "renderers/capabilities/local_file_format_route.hpp"
#include "model/renderer.hpp"

namespace corvane::commands {

namespace local_file_format_route = renderer_capabilities::local_file_format_route;

struct LocalNetworkDelivery {
  const PlayLocalFileRequest* request = nullptr;
  const PlayLocalFileContext* context = nullptr;
  renderer::Renderer renderer;
  std::shared_ptr<PoisonMutex<state::ProxySessionMap>> sessions;
  std::uint16_t proxy_port = 0;
  std::vector<local_file_format_route::LocalFormatRoute> routes;
  bool is_ladder = false;
  bool is_dsd = false;
  std::uint32_t dsd_rate = 2822400;
  std::string network_label;
  proxy::NetworkFetchReportContext fetch_report;
  // Whether no newer play of the renderer has started since this one; `context`'s wire is
  // cancelled when one does.
  std::function<bool()> is_current = [] { return true; };
};

Result<play_result::PlayLocalFileResult> play_local_file_on_network_renderer(playback::PlaybackAreas& areas,
                                                                             const SharedState& state,
                                                                             const LocalNetworkDelivery& delivery);

// The player fetches the file from the proxy, served in the first route's form.
Result<play_result::PlayLocalFileResult> play_local_file_on_bluos_player(playback::PlaybackAreas& areas,
                                                                         const SharedState& state,
                                                                         const LocalNetworkDelivery& delivery);

}  // namespace corvane::commands
