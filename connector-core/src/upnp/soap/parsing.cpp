#include "upnp/soap/parsing.hpp"

#include <pugixml.hpp>

#include <array>

#include "common/ascii.hpp"

namespace corvane::soap {
namespace {



pugi::xml_node child_by_local_name(pugi::xml_node parent, std::string_view name) {
  for (auto child = parent.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && local_name(child.name()) == name) return child;
  }
  return {};
}

bool holds_fault_detail(pugi::xml_node node, int depth) {
  // A fault's detail is two levels deep in every renderer seen; deeper nesting is hostile.
  if (depth > 16) return false;
  for (auto child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    const auto name = local_name(child.name());
    if (name == "UPnPError" || name == "errorCode") return true;
    if (holds_fault_detail(child, depth + 1)) return true;
  }
  return false;
}

}  // namespace

std::string_view local_name(std::string_view name) {
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::optional<std::string_view> between(std::string_view text, std::string_view open, std::string_view close) {
  const auto start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const auto rest = text.substr(start + open.size());
  const auto end = rest.find(close);
  if (end == std::string_view::npos) return std::nullopt;
  return rest.substr(0, end);
}

std::string_view to_text(PlaybackErrorClass error_class) {
  switch (error_class) {
    case PlaybackErrorClass::Transient: return "Transient";
    case PlaybackErrorClass::SoapFault: return "SoapFault";
    case PlaybackErrorClass::UpnpFault: return "UpnpFault";
  }
  return "SoapFault";
}

std::optional<std::string> extract_xml_field(std::string_view xml, std::string_view element_name) {
  const std::string open = "<" + std::string(element_name) + ">";
  const std::string close = "</" + std::string(element_name) + ">";
  const auto found = between(xml, open, close);
  if (!found) return std::nullopt;
  return std::string(*found);
}

std::string_view soap_error_response_body(std::string_view error_text) {
  constexpr std::string_view kSoapError = "SOAP error ";
  constexpr std::string_view kUpnpError = "UPnP error: ";
  if (error_text.starts_with(kSoapError)) {
    const auto rest = error_text.substr(kSoapError.size());
    const auto separator = rest.find(": ");
    if (separator != std::string_view::npos) return rest.substr(separator + 2);
  }
  if (error_text.starts_with(kUpnpError)) return error_text.substr(kUpnpError.size());
  return error_text;
}

UpnpFaultFields parse_upnp_fault_fields(std::string_view body) {
  UpnpFaultFields fields;
  if (const auto code = between(body, "<errorCode>", "</errorCode>")) {
    fields.error_code = std::string(ascii::trim(*code));
  }
  if (const auto description = between(body, "<errorDescription>", "</errorDescription>")) {
    fields.error_description = std::string(*description);
  }
  return fields;
}

PlaybackErrorClass classify_playback_error(std::string_view error_text) {
  const std::string lower = ascii::lower(error_text);
  const auto holds = [&](std::string_view phrase) { return lower.find(phrase) != std::string::npos; };
  if (holds("upnp error") || holds("upnperror")) return PlaybackErrorClass::UpnpFault;
  if (holds("soap error")) return holds("errorcode") ? PlaybackErrorClass::UpnpFault : PlaybackErrorClass::SoapFault;
  static constexpr std::array<std::string_view, 12> kTransientPhrases = {
      "error sending request", "timed out", "timeout", "connection refused", "connection reset",
      "strategy timed out", "dns error", "failed to connect", "connect error", "builder error",
      "invalid url", "relative url without a base"};
  for (const auto phrase : kTransientPhrases) {
    if (holds(phrase)) return PlaybackErrorClass::Transient;
  }
  return PlaybackErrorClass::SoapFault;
}

bool names_upnp_fault(std::string_view error_text, std::string_view code) {
  if (classify_playback_error(error_text) == PlaybackErrorClass::Transient) return false;
  if (const auto fields = parse_upnp_fault_fields(error_text); fields.error_code) return *fields.error_code == code;
  return error_text.find(code) != std::string_view::npos;
}

bool has_upnp_fault_element(std::string_view body) {
  if (body.empty() || body.size() > kMaxSoapResponseBytes) return false;
  // Element names are raw bytes of the body (no entity reaches a name), so an answer without
  // these words holds no such element; every successful poll answer is spared the parse.
  if (body.find("Fault") == std::string_view::npos) return false;
  if (body.find("UPnPError") == std::string_view::npos && body.find("errorCode") == std::string_view::npos) {
    return false;
  }
  pugi::xml_document document;
  // No DTD processing: pugixml never expands declared entities, so an entity bomb stays small.
  const unsigned options = pugi::parse_default & ~pugi::parse_doctype;
  if (!document.load_buffer(body.data(), body.size(), options, pugi::encoding_utf8)) return false;
  const auto envelope = child_by_local_name(document, "Envelope");
  const auto soap_body = child_by_local_name(envelope, "Body");
  const auto fault = child_by_local_name(soap_body, "Fault");
  return fault && holds_fault_detail(fault, 0);
}

}  // namespace corvane::soap
