#pragma once
// The ConnectionManager service of a UPnP renderer: the formats it can play.

#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "upnp/service_client.hpp"

namespace corvane::upnp {

inline constexpr std::string_view kConnectionManagerServiceType = "urn:schemas-upnp-org:service:ConnectionManager:1";

class ConnectionManagerClient {
 public:
  explicit ConnectionManagerClient(RunAction run_action) : run_action_(std::move(run_action)) {}

  Result<std::string> get_protocol_info() const { return run_action_("GetProtocolInfo", ""); }

 private:
  RunAction run_action_;
};

}  // namespace corvane::upnp
