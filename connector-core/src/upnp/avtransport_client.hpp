#pragma once
// The AVTransport service of a UPnP renderer, one method per action.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "upnp/service_client.hpp"

namespace corvane::upnp {

inline constexpr std::string_view kAvTransportServiceType = "urn:schemas-upnp-org:service:AVTransport:1";

class AvTransportClient {
 public:
  explicit AvTransportClient(RunAction run_action) : run_action_(std::move(run_action)) {}
  // The service at `control_url`, its actions ended by `cancellation`.
  explicit AvTransportClient(std::string control_url, std::shared_ptr<CancellationToken> cancellation = nullptr)
      : run_action_(ServiceEndpoint{std::move(control_url), kAvTransportServiceType, std::move(cancellation)}) {}

  // Every action over `road`, which chooses the URL itself.
  explicit AvTransportClient(std::shared_ptr<const ActionRoad> road) : run_action_(std::move(road)) {}

  std::string_view control_url() const { return run_action_.control_url(); }
  // A renderer's own client at `control_url`, built to be kept: the copies its callers take
  // with under() build nothing.
  static AvTransportClient kept_at(std::string control_url) {
    return AvTransportClient(ServiceRoad::kept(ServiceEndpoint{std::move(control_url), kAvTransportServiceType, nullptr}));
  }
  // This client, its actions ended by `cancellation` instead.
  AvTransportClient under(std::shared_ptr<CancellationToken> cancellation) const {
    return AvTransportClient(run_action_.under(std::move(cancellation)));
  }

  // `uri` is escaped here; `escaped_metadata` is DIDL-Lite already escaped once, as callers
  // keep it to send again later.
  Result<std::string> set_av_transport_uri(std::string_view uri, std::string_view escaped_metadata) const;
  Result<std::string> set_next_av_transport_uri(std::string_view uri, std::string_view escaped_metadata) const;
  Result<std::string> play() const;
  Result<std::string> pause() const;
  Result<std::string> stop() const;
  // `target` is "H+:MM:SS" within the current track.
  Result<std::string> seek_rel_time(std::string_view target) const;
  Result<std::string> get_transport_info() const;
  Result<std::string> get_position_info() const;
  // Any action, its argument XML spelled whole by the caller (the instance included).
  Result<std::string> action(std::string_view action, std::string_view argument_xml) const {
    return run_action_(action, argument_xml);
  }

 private:
  explicit AvTransportClient(ServiceRoad road) : run_action_(std::move(road)) {}

  Result<std::string> run(std::string_view action, std::string_view further_arguments = {}) const;

  ServiceRoad run_action_;
};

}  // namespace corvane::upnp
