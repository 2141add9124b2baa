#include "discovery/unicast_rescue.hpp"

#include <algorithm>

#include "discovery/discovery_probes.hpp"
#include "discovery/manual_probe_log.hpp"

namespace corvane::upnp {
namespace {

constexpr std::uint16_t kSearchPort = 1900;

// The MediaRenderer pass first, then ssdp:all for devices that only answer that.
std::vector<std::string> dual_pass_locations(const std::string& address, const UnicastSearchTiming& timing) {
  std::vector<std::string> locations;
  for (const auto target : {kMediaRendererSearchTarget, kAllSearchTarget}) {
    for (auto& location : unicast_msearch_locations(address, target, timing)) {
      if (std::find(locations.begin(), locations.end(), location) == locations.end()) {
        locations.push_back(std::move(location));
      }
    }
  }
  return locations;
}

}  // namespace

bool unicast_rescue_probe_ip(const std::string& address, const DescriptionFetchContext& fetch,
                             const RescueOptions& options) {
  DescriptionFetchContext quiet = fetch;
  quiet.rejections = nullptr;
  for (const auto& location : dual_pass_locations(address, options.search)) {
    log_manual_probe_attempt(address, kSearchPort, "M-SEARCH", "found", location);
    if (fetch_renderer_description(location, quiet)) return true;
    log_manual_probe_attempt(address, kSearchPort, "M-SEARCH", "descriptor_reject", location);
  }
  for (const auto& url : discovery_probes::descriptor_probe_urls(address, {})) {
    const auto [port, path] = parse_probe_url_parts(url);
    const auto outcome = fetch_renderer_description_within(url, kDescriptionTimeout, quiet);
    if (!outcome) {
      log_manual_probe_attempt(address, port, path, "timeout", url);
    } else if (!*outcome) {
      log_manual_probe_attempt(address, port, path, "reject", outcome->error().message);
    } else {
      log_manual_probe_attempt(address, port, path, "found", url);
      return true;
    }
  }
  return false;
}

}  // namespace corvane::upnp
