#pragma once
// Which formats a renderer can play, as its ConnectionManager lists them: the Sink protocolInfo
// entries, exactly as the renderer wrote them. Blocking like every SOAP action: callers run it
// on the blocking pool.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.hpp"
#include "common/result.hpp"
#include "upnp/connection_manager_client.hpp"

namespace corvane::soap {

inline constexpr std::string_view kConnectionManagerServiceType = upnp::kConnectionManagerServiceType;

// The entries between the first "<Sink>" and the "</Sink>" after it, split on commas, trimmed,
// empty ones dropped; entities stay encoded and duplicates stay. No such pair gives no entries.
std::vector<std::string> parse_sink_protocols(std::string_view response_body);

// Sends GetProtocolInfo to the ConnectionManager control URL; a failed action fails with the
// action's error text unchanged. A missing or empty Sink list is an empty result, not a failure.
Result<std::vector<std::string>> get_protocol_info(const std::string& connection_manager_url,
                                                   const std::shared_ptr<CancellationToken>& cancellation = nullptr);

}  // namespace corvane::soap
