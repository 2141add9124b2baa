// RAAT renderers: the UPnP family's requests, as they are today.

#include "renderers/upnp/upnp_family_driver.hpp"

namespace corvane::renderer_driver {
namespace {

const UpnpFamilyDriver kRaatDriver{"RAAT"};

}  // namespace

const RendererDriver& raat_driver() { return kRaatDriver; }

}  // namespace corvane::renderer_driver
