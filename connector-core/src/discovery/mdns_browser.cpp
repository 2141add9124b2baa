#include "discovery/mdns_browser.hpp"

#include <set>
#include <string>

#include "logging/logging.hpp"

namespace corvane::mdns_browser {
namespace {
constexpr std::string_view kMdnsBrowserTarget = "corvane_connector_core::mdns_browser";
}

void suppress_tunnel_interfaces(MdnsDaemon& daemon, const network_interfaces::InterfaceLister& lister) {
  const auto listed = lister();
  if (!listed) {
    CORVANE_LOG_WARN(kMdnsBrowserTarget, "[mDNS] interface listing failed; tunnel suppression skipped");
    return;
  }
  std::set<std::string, std::less<>> done;
  for (const auto& entry : *listed) {
    if (!network_interfaces::is_discovery_excluded_interface(entry.interface_name)) continue;
    if (!done.insert(entry.interface_name).second) continue;
    const auto disabled = daemon.disable_interface(entry.interface_name);
    if (disabled) {
      CORVANE_LOG_INFO(kMdnsBrowserTarget, "[mDNS] Disabled tunnel interface {}", entry.interface_name);
    } else {
      CORVANE_LOG_WARN(kMdnsBrowserTarget, "[mDNS] Failed to disable interface {}: {}", entry.interface_name,
                       disabled.error().message);
    }
  }
}

void suppress_tunnel_interfaces(MdnsDaemon& daemon) {
  suppress_tunnel_interfaces(daemon, &network_interfaces::list_system_interfaces);
}

}  // namespace corvane::mdns_browser
