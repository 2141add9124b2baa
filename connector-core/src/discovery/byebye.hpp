#pragma once
// Removal of the renderers an SSDP byebye speaks for.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/time.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}
namespace corvane::events {
class CorvaneEventEmitter;
}

namespace corvane::upnp {

// `source_ip` is the address the datagram came from. A byebye only removes UPnP or OpenHome
// records held at that address whose id is the USN's device UUID (compared as normalised ids)
// or whose description location is the byebye's LOCATION: anyone on the LAN can send one.
// When at least one record went, the full renderer list is emitted.
void remove_renderer_by_ssdp_bye(const std::shared_ptr<events::CorvaneEventEmitter>& emitter,
                                 const std::shared_ptr<app_state_lock::AppStateLock>& state,
                                 const std::optional<std::string>& usn,
                                 const std::optional<std::string>& location, std::string_view source_ip,
                                 const time::Clock& clock = time::system_clock());

// The device UUID of a USN ("uuid:X" or "uuid:X::urn:..."), as written; nothing when the USN
// does not start with "uuid:" or names an empty UUID.
std::optional<std::string> usn_device_uuid(std::string_view usn);

}  // namespace corvane::upnp
