// OpenHome renderers: the UPnP family's requests, as they are today.

#include "renderers/upnp/upnp_family_driver.hpp"

namespace corvane::renderer_driver {
namespace {

const UpnpFamilyDriver kOpenHomeDriver{"OpenHome"};

}  // namespace

const RendererDriver& openhome_driver() { return kOpenHomeDriver; }

}  // namespace corvane::renderer_driver
