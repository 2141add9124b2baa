#pragma once
// What the typed UPnP service clients send through: one action of their service, already
// spelled as argument XML. The default sender is soap::soap_action at the service's control
// URL; a caller with its own road (retries on a busy transition, a fake in tests) passes its
// own. Blocking like every SOAP action: callers run the clients on the blocking pool.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/http_client.hpp"
#include "common/result.hpp"

namespace corvane::upnp {

// Renderers here expose a single transport and rendering instance: every action names it.
inline constexpr std::string_view kInstanceArgument = "<InstanceID>0</InstanceID>";

using RunAction = std::function<Result<std::string>(std::string_view action, std::string_view argument_xml)>;

// A sender that POSTs each action of `service_type` to `control_url` through soap::soap_action.
RunAction soap_run_action(std::string control_url, std::string_view service_type,
                          std::shared_ptr<CancellationToken> cancellation = nullptr);

}  // namespace corvane::upnp
