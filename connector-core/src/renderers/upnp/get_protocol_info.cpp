#include "renderers/upnp/get_protocol_info.hpp"

#include "common/ascii.hpp"
#include "logging/logging.hpp"
#include "upnp/soap/action.hpp"
#include "upnp/soap/parsing.hpp"

namespace corvane::soap {
namespace {

constexpr std::string_view kGetProtocolInfoTarget = "corvane_connector_core::soap";

}  // namespace

std::vector<std::string> parse_sink_protocols(std::string_view response_body) {
  constexpr std::string_view kOpen = "<Sink>";
  constexpr std::string_view kClose = "</Sink>";
  std::vector<std::string> entries;
  const auto open = response_body.find(kOpen);
  if (open == std::string_view::npos) return entries;
  std::string_view rest = response_body.substr(open + kOpen.size());
  const auto close = rest.find(kClose);
  if (close == std::string_view::npos) return entries;
  rest = rest.substr(0, close);
  while (true) {
    const auto comma = rest.find(',');
    const auto entry = ascii::trim(rest.substr(0, comma));
    if (!entry.empty()) entries.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return entries;
}

Result<std::vector<std::string>> get_protocol_info(const std::string& connection_manager_url,
                                                   const std::shared_ptr<CancellationToken>& cancellation) {
  auto body = upnp::ConnectionManagerClient(connection_manager_url, cancellation).get_protocol_info();
  if (!body) return std::move(body).error();
  auto entries = parse_sink_protocols(*body);
  CORVANE_LOG_DEBUG(kGetProtocolInfoTarget, "GetProtocolInfo {} → {} sink protocols", connection_manager_url, entries.size());
  for (const auto& entry : entries) CORVANE_LOG_DEBUG(kGetProtocolInfoTarget, "  sink: {}", entry);
  return entries;
}

}  // namespace corvane::soap
