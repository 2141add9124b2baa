#pragma once
// Pure text operations on SOAP answers and on the error texts of soap_action: field and fault
// extraction, body recovery and the class of a failed playback step. Matching is on raw
// bytes; no XML entity is decoded here.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::soap {

enum class PlaybackErrorClass { Transient, SoapFault, UpnpFault };

// An XML name without its namespace prefix ("s:Body" -> "Body").
std::string_view local_name(std::string_view name);

// "Transient", "SoapFault" or "UpnpFault", as log lines print the class.
std::string_view to_text(PlaybackErrorClass error_class);

struct UpnpFaultFields {
  std::optional<std::string> error_code;
  std::optional<std::string> error_description;
  bool operator==(const UpnpFaultFields&) const = default;
};

// The text between the first `open` and the next `close` after it; nothing when either is
// missing.
std::optional<std::string_view> between(std::string_view text, std::string_view open, std::string_view close);

// The raw text between the first bare "<name>" and the following "</name>"; a start tag with
// attributes or a prefix does not match.
std::optional<std::string> extract_xml_field(std::string_view xml, std::string_view element_name);

// The response body inside a "SOAP error {status}: {body}" or "UPnP error: {body}" text; any
// other text is given whole.
std::string_view soap_error_response_body(std::string_view error_text);

// errorCode (trimmed) and errorDescription (as found), each present only when both its tags are.
UpnpFaultFields parse_upnp_fault_fields(std::string_view body);

PlaybackErrorClass classify_playback_error(std::string_view error_text);

// Whether a failed action's text is the renderer's UPnP fault `code` ("701"): the fault's
// errorCode where its answer carries one, else the code in the text. A request that never got
// an answer (refused, timed out) is no fault, whatever digits the URL in its text holds.
bool names_upnp_fault(std::string_view error_text, std::string_view code);

// SOAP answers of real renderers are small; this much is ever parsed as XML.
inline constexpr std::size_t kMaxSoapResponseBytes = 1024 * 1024;

// True when the body is a SOAP envelope whose Body carries a Fault holding a UPnPError or an
// errorCode element. Text that merely mentions "errorCode" (a track title, returned metadata)
// is not a fault. Entities are never expanded and oversized bodies are not parsed.
bool has_upnp_fault_element(std::string_view body);

}  // namespace corvane::soap
