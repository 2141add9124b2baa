// Service descriptions (SCPD) as a renderer serves them, and the URL references of its
// description resolved against a location.
#include <cstddef>
#include <cstdint>
#include <string>

#include "upnp/soap/scpd.hpp"
#include "discovery/description_fetch.hpp"
#include "upnp/lan_peer_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)corvane::soap::scpd_supports_set_next(corvane::soap::parse_scpd_action_names(text));
  const auto absolute = corvane::upnp::make_absolute_url(text, "http://192.168.1.5:49152/dev/description.xml");
  (void)corvane::upnp::url_names_device(absolute, "192.168.1.5");
  (void)corvane::upnp::make_absolute_url("/ctl", text);
  (void)corvane::upnp::unicast_msearch_answer_location(text, "192.168.1.5", "192.168.1.5");
  return 0;
}
