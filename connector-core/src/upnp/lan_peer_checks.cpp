#include "upnp/lan_peer_checks.hpp"

#include "upnp/ssdp.hpp"
#include "upnp/url_reference.hpp"

namespace corvane::upnp {

bool is_description_location_of(std::string_view location, std::string_view device_address) {
  if (url_scheme(location) != "http") return false;
  return url_names_device(location, device_address);
}

bool url_names_device(std::string_view url, std::string_view device_address) {
  if (device_address.empty()) return false;
  const auto host = url_host(url);
  return host && same_host(*host, device_address);
}

std::optional<std::string> unicast_msearch_answer_location(std::string_view answer, std::string_view source_address,
                                                           std::string_view queried_address) {
  if (queried_address.empty() || !same_host(source_address, queried_address)) return std::nullopt;
  const auto location = extract_header(answer, "LOCATION");
  if (!location || !is_description_location_of(*location, queried_address)) return std::nullopt;
  return std::string(*location);
}

}  // namespace corvane::upnp
