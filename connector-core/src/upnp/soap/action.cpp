#include "upnp/soap/action.hpp"

#include <array>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/diagnostic_log.hpp"
#include "logging/log_sanitizer.hpp"
#include "logging/logging.hpp"
#include "ipc/relay_evidence.hpp"
#include "state/timing_overrides.hpp"
#include "upnp/soap/parsing.hpp"
#include "upnp/soap/scpd.hpp"
#include "upnp/url_reference.hpp"

namespace corvane::soap {
namespace {

constexpr std::string_view kActionTarget = "corvane_connector_core::soap";
constexpr std::size_t kMetadataPreviewBytes = 300;


bool is_polling_action(std::string_view action) {
  return action == "GetVolume" || action == "GetPositionInfo" || action == "GetTransportInfo";
}

std::string_view scheme_label(std::string_view uri) {
  if (uri.starts_with("https")) return "HTTPS";
  if (uri.starts_with("http")) return "HTTP";
  return "OTHER";
}

// At most `limit` bytes, cut back to a UTF-8 character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string device_address(const std::string& control_url) {
  const auto host = upnp::url_host(control_url);
  if (!host) return {};
  return host->find(':') == std::string::npos ? *host : "[" + *host + "]";
}

void log_set_uri_request(const std::string& control_url, std::string_view envelope, std::string_view argument_xml) {
  CORVANE_LOG_INFO(kActionTarget, "[UPnP:SOAP] ──── SetAVTransportURI Request ────");
  CORVANE_LOG_INFO(kActionTarget, "[UPnP:SOAP] Target AVT URL: {}", log_sanitizer::redact_stream_secrets(control_url));
  CORVANE_LOG_INFO(kActionTarget, "[UPnP:SOAP] SOAP body length: {} bytes", envelope.size());
  CORVANE_LOG_INFO(kActionTarget, "[UPnP:SOAP] Body inner length: {} bytes", argument_xml.size());
  if (const auto uri = between(argument_xml, "<CurrentURI>", "</CurrentURI>")) {
    CORVANE_LOG_INFO(kActionTarget, "[UPnP:SOAP] Stream URI ({} scheme): {}", scheme_label(*uri), log_sanitizer::redact_stream_secrets(*uri));
  }
  if (const auto metadata = between(argument_xml, "<CurrentURIMetaData>", "</CurrentURIMetaData>")) {
    CORVANE_LOG_INFO(kActionTarget, "[UPnP:SOAP] Metadata length: {} bytes, preview: {}", metadata->size(),
                     log_sanitizer::redact_stream_secrets(utf8_prefix(*metadata, kMetadataPreviewBytes)));
  }
  CORVANE_LOG_DEBUG(kActionTarget, "[UPnP:SOAP] Full SOAP envelope:\n{}", log_sanitizer::redact_stream_secrets(envelope));
}

}  // namespace

std::string escape_xml(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string build_argument_xml(const std::vector<std::pair<std::string, std::string>>& arguments) {
  std::string out;
  for (const auto& [name, value] : arguments) out += fmt::format("<{0}>{1}</{0}>", name, escape_xml(value));
  return out;
}

std::string build_envelope(std::string_view service_type, std::string_view action, std::string_view argument_xml) {
  // Every action sends one: its pieces in place, in one allocation.
  constexpr std::string_view kHead =
      "<?xml version=\"1.0\"?>\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"\n"
      "            s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
      "  <s:Body>\n"
      "    <u:";
  constexpr std::string_view kNamespace = " xmlns:u=\"";
  constexpr std::string_view kArguments = "\">\n      ";
  constexpr std::string_view kClose = "\n    </u:";
  constexpr std::string_view kTail =
      ">\n"
      "  </s:Body>\n"
      "</s:Envelope>";
  std::string envelope;
  envelope.reserve(kHead.size() + action.size() + kNamespace.size() + service_type.size() + kArguments.size() +
                   argument_xml.size() + kClose.size() + action.size() + kTail.size());
  envelope.append(kHead).append(action).append(kNamespace).append(service_type).append(kArguments);
  envelope.append(argument_xml).append(kClose).append(action).append(kTail);
  return envelope;
}

std::string status_display(int status) {
  const auto text = status_with_reason(status);
  return text.find(' ') == std::string::npos ? text + " <unknown status code>" : text;
}

Result<std::string> soap_action(const std::string& control_url, std::string_view service_type,
                                std::string_view action, std::string_view argument_xml,
                                const std::shared_ptr<CancellationToken>& cancellation) {
  auto envelope = build_envelope(service_type, action, argument_xml);
  const bool is_set_uri = action == "SetAVTransportURI";
  const bool is_avtransport_play = action == "Play" && service_type.find("AVTransport") != std::string_view::npos;
  if (is_set_uri) log_set_uri_request(control_url, envelope, argument_xml);

  HttpRequest request;
  request.method = HttpMethod::post;
  request.url = control_url;
  using namespace std::string_view_literals;
  std::string soap_action_header;
  soap_action_header.reserve(service_type.size() + action.size() + 3);
  soap_action_header.append("\""sv).append(service_type).append("#"sv).append(action).append("\""sv);
  request.headers.reserve(2);
  request.headers.push_back({std::string("Content-Type"sv), std::string("text/xml; charset=\"utf-8\""sv)});
  request.headers.push_back({std::string("SOAPAction"sv), std::move(soap_action_header)});
  request.body = std::move(envelope);
  const std::chrono::milliseconds limit =
      timing_overrides::timing_overrides().soap_action_timeout.value_or(kActionTimeout);
  request.total_timeout = limit;
  request.connect_timeout = limit;
  // A control endpoint answers itself; following a redirect would send the action (and the
  // signed stream URI inside it) wherever the device points.
  request.max_redirects = 0;
  request.max_response_bytes = kMaxSoapResponseBytes;
  // Only the status and the body are read.
  request.wants_headers = false;
  request.cancellation = cancellation;
  // Polls and play sequences send one action after another to the same renderer.
  request.keep_connection = true;
  // A query changes nothing on the renderer; an action that does is never sent twice.
  request.safe_to_resend = action.starts_with("Get");

  // The clock runs from the response head to the end of the body, as the evidence reports it
  // (every answer has a head).
  std::chrono::steady_clock::time_point head_arrived;
  request.on_head = [&head_arrived](const HttpResponse&) {
    head_arrived = std::chrono::steady_clock::now();
    return true;
  };
  // The client holds only its defaults: one for every action.
  static const HttpClient client;
  auto answer = client.send(std::move(request));
  if (!answer) return std::move(answer).error();
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - head_arrived).count();
  const int status = answer->status;
  const std::string& body = answer->body;

  if (is_set_uri || is_avtransport_play) {
    CORVANE_LOG_INFO(kActionTarget, "[UPnP:SOAP] ──── {} Response ────", action);
    CORVANE_LOG_INFO(kActionTarget, "[UPnP:SOAP] HTTP status: {} | response length: {} bytes", status_display(status),
                     body.size());
  }

  if (!answer->is_success()) {
    const auto device_ip = device_address(control_url);
    const auto logged_url = log_sanitizer::redact_stream_secrets(control_url);
    if (is_set_uri) CORVANE_LOG_ERROR(kActionTarget, "[UPnP:SOAP] SOAP FAULT for SetAVTransportURI:\n{}", log_sanitizer::redact_stream_secrets(body));
    if (action == "GetVolume") {
      if (status == 500 || status == 501) {
        CORVANE_LOG_DEBUG(kActionTarget, "SOAP GetVolume {} → HTTP {}", logged_url, status);
      } else {
        CORVANE_LOG_DEBUG(kActionTarget, "SOAP GetVolume {} → HTTP {} — {}", logged_url, status, log_sanitizer::redact_stream_secrets(body));
      }
    } else {
      CORVANE_LOG_ERROR(kActionTarget, "SOAP {} {} → HTTP {} — {}", action, logged_url, status_display(status),
                        log_sanitizer::redact_stream_secrets(body));
      diagnostic_log::log("error", "transport",
                          fmt::format("SOAP {} failed → {} HTTP {}", action, device_ip, status_display(status)),
                          nlohmann::json{{"action", action}, {"device_ip", device_ip}, {"status", status},
                                         {"elapsed_ms", elapsed_ms}});
    }
    return fail(fmt::format("SOAP error {}: {}", status_display(status), body));
  }

  if (has_upnp_fault_element(body)) {
    const auto device_ip = device_address(control_url);
    if (is_set_uri) CORVANE_LOG_ERROR(kActionTarget, "[UPnP:SOAP] UPnP ERROR in SetAVTransportURI response:\n{}", log_sanitizer::redact_stream_secrets(body));
    CORVANE_LOG_ERROR(kActionTarget, "SOAP {} UPnP error response: {}", action, log_sanitizer::redact_stream_secrets(body));
    diagnostic_log::log("error", "transport", fmt::format("SOAP {} UPnP error → {}", action, device_ip),
                        nlohmann::json{{"action", action}, {"device_ip", device_ip}, {"elapsed_ms", elapsed_ms}});
    return fail(fmt::format("UPnP error: {}", body));
  }

  if (is_set_uri || is_avtransport_play) {
    const auto device_ip = device_address(control_url);
    diagnostic_log::log("info", "transport", fmt::format("SOAP {} OK → {} ({}ms)", action, device_ip, elapsed_ms),
                        nlohmann::json{{"action", action}, {"device_ip", device_ip}, {"status", status},
                                       {"elapsed_ms", elapsed_ms}});
  }
  // Polls run several times a second per renderer: their URL is redacted only when the debug
  // line is written.
  if (is_polling_action(action)) {
    CORVANE_LOG_DEBUG(kActionTarget, "SOAP {} {} → OK", action, log_sanitizer::redact_stream_secrets(control_url));
    return std::move(answer->body);
  }
  const auto logged_url = log_sanitizer::redact_stream_secrets(control_url);
  CORVANE_LOG_INFO(kActionTarget, "SOAP {} {} → OK", action, logged_url);
  if (is_set_uri) relay_evidence::write_line(fmt::format("SOAP SetAVTransportURI {} → OK", logged_url));
  return std::move(answer->body);
}

}  // namespace corvane::soap
