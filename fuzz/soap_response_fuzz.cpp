// SOAP answers and faults as a renderer sends them, and the error texts built from them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "upnp/soap/parsing.hpp"
#include "upnp/soap/track_duration_sanitize.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)corvane::soap::has_upnp_fault_element(text);
  (void)corvane::soap::parse_upnp_fault_fields(text);
  (void)corvane::soap::extract_xml_field(text, "RelTime");
  (void)corvane::soap::classify_playback_error(text);
  (void)corvane::soap::parse_upnp_fault_fields(corvane::soap::soap_error_response_body(text));
  (void)corvane::soap::track_duration_sanitize::parse_upnp_time_ms(text);
  return 0;
}
