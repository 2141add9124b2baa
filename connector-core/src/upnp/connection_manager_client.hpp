#pragma once
// The ConnectionManager service of a UPnP renderer: the formats it can play.

#include <memory>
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
  // The service at `control_url`, its actions ended by `cancellation`.
  explicit ConnectionManagerClient(std::string control_url, std::shared_ptr<CancellationToken> cancellation = nullptr)
      : run_action_(ServiceEndpoint{std::move(control_url), kConnectionManagerServiceType, std::move(cancellation)}) {}

  std::string_view control_url() const { return run_action_.control_url(); }

  Result<std::string> get_protocol_info() const { return run_action_("GetProtocolInfo", ""); }

 private:
  ServiceRoad run_action_;
};

}  // namespace corvane::upnp
