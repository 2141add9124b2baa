#include "discovery/unicast_rescue.hpp"

#include "discovery/discovery_probes.hpp"
#include "discovery/manual_probe_log.hpp"

namespace corvane::upnp {
namespace {

constexpr std::uint16_t kSearchPort = 1900;

}  // namespace

Result<renderer::Renderer> unicast_rescue_probe_ip(const std::string& address, const DescriptionFetchContext& fetch,
                                                   const RescueOptions& options) {
  DescriptionFetchContext quiet = fetch;
  quiet.rejections = nullptr;
  std::optional<renderer::Renderer> other_device;
  // True when `found` ends the search.
  const auto is_wanted = [&](renderer::Renderer& found) {
    if (options.expected_id.empty() || found.id == options.expected_id) return true;
    if (!other_device) other_device = std::move(found);
    return false;
  };
  for (const auto& location : unicast_msearch_locations_for_ip_dual_pass(address, options.search)) {
    log_manual_probe_attempt(address, kSearchPort, "M-SEARCH", "found", location);
    if (auto found = fetch_renderer_description(location, quiet)) {
      if (is_wanted(*found)) return found;
      continue;
    }
    log_manual_probe_attempt(address, kSearchPort, "M-SEARCH", "descriptor_reject", location);
  }
  for (const auto& url : discovery_probes::descriptor_probe_urls(address, {})) {
    const auto [port, path] = parse_probe_url_parts(url);
    auto outcome = fetch_renderer_description_within(url, kDescriptionTimeout, quiet);
    if (!outcome) {
      log_manual_probe_attempt(address, port, path, "timeout", url);
    } else if (!*outcome) {
      log_manual_probe_attempt(address, port, path, "reject", outcome->error().message);
    } else {
      log_manual_probe_attempt(address, port, path, "found", url);
      if (is_wanted(**outcome)) return std::move(*outcome);
    }
  }
  if (other_device) return std::move(*other_device);
  return fail("no usable description at " + address);
}

}  // namespace corvane::upnp
