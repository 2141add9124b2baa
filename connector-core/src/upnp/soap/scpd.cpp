#include "upnp/soap/scpd.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "logging/logging.hpp"
#include "net/http_status.hpp"
#include "upnp/soap/parsing.hpp"

namespace corvane::soap {
namespace {

constexpr std::string_view kScpdTarget = "corvane_connector_core::soap";
constexpr auto kScpdTimeout = std::chrono::seconds(5);

// The reader's position as a stream of start, text and end events would see it: one name per
// action, the first non-empty name text anywhere inside it, argument names after it ignored.
struct ActionNameReader {
  std::vector<std::string>& names;
  bool in_action_list = false;
  bool in_action = false;
  bool in_name = false;
  bool name_taken = false;

  void element(pugi::xml_node node, int depth) {
    // Real SCPDs nest five levels; a deeper document is not worth walking further.
    if (depth > 64) return;
    const auto name = local_name(node.name());
    if (name == "actionList") {
      in_action_list = true;
    } else if (name == "action" && in_action_list) {
      in_action = true;
      name_taken = false;
    } else if (name == "name" && in_action) {
      in_name = true;
    }
    for (auto child = node.first_child(); child; child = child.next_sibling()) {
      if (child.type() == pugi::node_element) {
        element(child, depth + 1);
      } else if (child.type() == pugi::node_pcdata && in_name && in_action) {
        text(child.value());
      }
    }
    if (name == "name") {
      in_name = false;
    } else if (name == "action") {
      in_action = false;
      name_taken = false;
    } else if (name == "actionList") {
      in_action_list = false;
    }
  }

  void text(std::string_view value) {
    const auto trimmed = ascii::trim(value, ascii::kBlankAndLineBreaks);
    if (trimmed.empty()) return;
    if (!name_taken) names.emplace_back(trimmed);
    name_taken = true;
  }
};

}  // namespace

std::vector<std::string> parse_scpd_action_names(std::string_view scpd_text) {
  std::vector<std::string> names;
  if (scpd_text.size() > kMaxScpdBytes) return names;
  pugi::xml_document document;
  // Only the predefined and numeric character references are decoded; pugixml never expands
  // entities declared in a DTD, so an entity bomb stays a few bytes.
  // A document that breaks off keeps the nodes read before the fault, so the names before it
  // still count. CDATA sections are their own node type and are not name text.
  const unsigned options = pugi::parse_default & ~pugi::parse_doctype;
  document.load_buffer(scpd_text.data(), scpd_text.size(), options, pugi::encoding_utf8);
  ActionNameReader reader{names};
  for (auto child = document.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element) reader.element(child, 0);
  }
  return names;
}

bool scpd_supports_set_next(const std::vector<std::string>& action_names) {
  return std::find(action_names.begin(), action_names.end(), "SetNextAVTransportURI") != action_names.end();
}

std::string status_with_reason(int status) {
  const auto reason = http_status::reason_phrase(status);
  // The phrase table answers "Error" for codes it does not know.
  return reason.empty() || reason == "Error" ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

Result<bool> fetch_avt_supports_set_next(const std::string& scpd_url,
                                         const std::shared_ptr<CancellationToken>& cancellation) {
  if (ascii::is_blank(scpd_url, ascii::kBlankAndLineBreaks)) return false;
  HttpRequest request;
  request.url = scpd_url;
  request.total_timeout = kScpdTimeout;
  request.max_response_bytes = kMaxScpdBytes;
  request.cancellation = cancellation;
  auto answer = HttpClient().send(std::move(request));
  if (!answer) return std::move(answer).error();
  if (!answer->is_success()) {
    return fail(fmt::format("SCPD HTTP {} from {}", status_with_reason(answer->status), scpd_url));
  }
  const auto names = parse_scpd_action_names(answer->body);
  const bool supported = scpd_supports_set_next(names);
  CORVANE_LOG_DEBUG(kScpdTarget, "AVTransport SCPD {} → {} actions, SetNext={}", scpd_url, names.size(), supported);
  return supported;
}

}  // namespace corvane::soap
