#pragma once
// The RenderingControl service of a UPnP renderer, one method per action, on instance 0's
// Master channel.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "upnp/service_client.hpp"

namespace corvane::upnp {

inline constexpr std::string_view kRenderingControlServiceType = "urn:schemas-upnp-org:service:RenderingControl:1";

class RenderingControlClient {
 public:
  explicit RenderingControlClient(RunAction run_action) : run_action_(std::move(run_action)) {}
  // The service at `control_url`, its actions ended by `cancellation`.
  explicit RenderingControlClient(std::string control_url, std::shared_ptr<CancellationToken> cancellation = nullptr)
      : run_action_(ServiceEndpoint{std::move(control_url), kRenderingControlServiceType, std::move(cancellation)}) {}

  std::string_view control_url() const { return run_action_.control_url(); }
  // A renderer's own client at `control_url`, built to be kept: the copies its callers take
  // with under() build nothing.
  static RenderingControlClient kept_at(std::string control_url) {
    return RenderingControlClient(ServiceRoad::kept(ServiceEndpoint{std::move(control_url), kRenderingControlServiceType, nullptr}));
  }
  // This client, its actions ended by `cancellation` instead.
  RenderingControlClient under(std::shared_ptr<CancellationToken> cancellation) const {
    return RenderingControlClient(run_action_.under(std::move(cancellation)));
  }

  Result<std::string> get_volume() const;
  Result<std::string> set_volume(unsigned volume) const;

 private:
  explicit RenderingControlClient(ServiceRoad road) : run_action_(std::move(road)) {}

  ServiceRoad run_action_;
};

}  // namespace corvane::upnp
