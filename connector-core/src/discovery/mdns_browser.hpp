#pragma once
// The parts of the mDNS browser that keep it off VPN, tunnel and virtual adapters.

#include <string_view>

#include "common/result.hpp"
#include "net/network_interfaces.hpp"

namespace corvane::mdns_browser {

// The browser's mDNS daemon, as far as interface selection goes.
class MdnsDaemon {
 public:
  virtual ~MdnsDaemon() = default;
  // Stops the daemon from using the interface with that name; an error text on refusal.
  virtual Status disable_interface(std::string_view interface_name) = 0;
};

// Called once right after the daemon started and before browsing: asks the daemon to leave
// every excluded interface, once per distinct name. Interfaces that appear later are not
// disabled.
void suppress_tunnel_interfaces(MdnsDaemon& daemon);
void suppress_tunnel_interfaces(MdnsDaemon& daemon, const network_interfaces::InterfaceLister& lister);

}  // namespace corvane::mdns_browser
