#pragma once
// A service description (SCPD) read for the one fact playback needs from it: whether the
// AVTransport service offers SetNextAVTransportURI (gapless hand-off).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.hpp"
#include "common/result.hpp"

namespace corvane::soap {

// SCPDs of real devices are a few kilobytes; larger answers are refused unread.
inline constexpr std::size_t kMaxScpdBytes = 1024 * 1024;

// The names of the actions the document declares (actionList/action/name), in document order.
// Untrusted text: entities are never expanded and a document that does not parse as XML
// yields the names read before the fault.
std::vector<std::string> parse_scpd_action_names(std::string_view scpd_text);

// True when one name is exactly "SetNextAVTransportURI" (case and length count).
bool scpd_supports_set_next(const std::vector<std::string>& action_names);

// GET of the SCPD with a whole-request limit of 5 seconds. Errors: the client's text for a
// transport failure, "SCPD HTTP {status} from {url}" for a status outside 200 to 299.
Result<bool> fetch_avt_supports_set_next(const std::string& scpd_url,
                                         const std::shared_ptr<CancellationToken>& cancellation = nullptr);

// "404 Not Found"; the bare number for a status without a known phrase.
std::string status_with_reason(int status);

}  // namespace corvane::soap
