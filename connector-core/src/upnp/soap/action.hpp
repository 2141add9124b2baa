#pragma once
// The one way a UPnP control action reaches a renderer: a SOAP 1.1 envelope POSTed to the
// service's control URL, the answer judged into a body or an error text that callers classify
// ("SOAP error {status}: {body}", "UPnP error: {body}", or the HTTP client's own text).
// Blocking: callers run it on the blocking pool.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http_client.hpp"
#include "common/result.hpp"

namespace corvane::soap {

// A silent renderer holds its caller at most this long per action (unless overridden).
inline constexpr std::chrono::seconds kActionTimeout{3};

// Text made safe for an element's content or a double-quoted attribute: & < > " ' escaped.
std::string escape_xml(std::string_view value);

// "<Name>escaped value</Name>" for each pair, in order; values are escaped here, once.
std::string build_argument_xml(const std::vector<std::pair<std::string, std::string>>& arguments);

// The fixed envelope around already escaped argument XML.
std::string build_envelope(std::string_view service_type, std::string_view action, std::string_view argument_xml);

// "500 Internal Server Error"; "599 <unknown status code>" for a code without a phrase.
std::string status_display(int status);

// Sends one action and gives the whole response body, or the error text. Redirects are not
// followed: a control endpoint that points elsewhere fails with its 3xx status.
Result<std::string> soap_action(const std::string& control_url, std::string_view service_type,
                                std::string_view action, std::string_view argument_xml,
                                const std::shared_ptr<CancellationToken>& cancellation = nullptr);

}  // namespace corvane::soap
