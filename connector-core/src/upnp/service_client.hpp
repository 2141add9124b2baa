#pragma once
// What the typed UPnP service clients send through: one action of their service, already
// spelled as argument XML. A client built on an endpoint holds the control URL, the service
// type and the token that ends its requests, and posts through soap::soap_action itself; a
// caller with a road of its own (a re-resolving road, a fake in tests) passes that instead.
// A renderer's own client is built to be kept: its endpoint is shared by the copies each caller
// takes under the token of its own call.
// Blocking like every SOAP action: callers run the clients on the blocking pool.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/http_client.hpp"
#include "common/result.hpp"

namespace corvane::upnp {

// Renderers here expose a single transport and rendering instance: every action names it.
inline constexpr std::string_view kInstanceArgument = "<InstanceID>0</InstanceID>";

using RunAction = std::function<Result<std::string>(std::string_view action, std::string_view argument_xml)>;

// Where one service of a renderer answers.
struct ServiceEndpoint {
  std::string control_url;
  std::string_view service_type;
  // Once cancelled, no action is sent any more: each refuses with "request cancelled".
  std::shared_ptr<CancellationToken> cancellation;
};

// A road that decides itself where each action goes and what a failure is worth (a renderer's
// control side, which follows the renderer when it moves and retries once it has).
class ActionRoad {
 public:
  virtual ~ActionRoad() = default;
  virtual Result<std::string> send(std::string_view action, std::string_view argument_xml) const = 0;
};

// One action at a time to a service: straight to its endpoint, over a road that decides, or
// through the caller's function (a fake).
class ServiceRoad {
 public:
  explicit ServiceRoad(ServiceEndpoint endpoint)
      : control_url_(std::move(endpoint.control_url)),
        service_type_(endpoint.service_type),
        cancellation_(std::move(endpoint.cancellation)) {}
  explicit ServiceRoad(std::shared_ptr<const ActionRoad> road) : road_(std::move(road)) {}
  explicit ServiceRoad(RunAction run_action) : run_action_(std::move(run_action)) {}

  // A road built to be kept (a renderer's own): its endpoint is held once for all its copies,
  // so a copy taken with under() builds nothing.
  static ServiceRoad kept(ServiceEndpoint endpoint);
  // The same road, its actions ended by `cancellation` instead: once that token is cancelled an
  // action refuses with "request cancelled", whatever the road.
  ServiceRoad under(std::shared_ptr<CancellationToken> cancellation) const;

  Result<std::string> operator()(std::string_view action, std::string_view argument_xml) const;
  // Empty for a road of the caller's own.
  std::string_view control_url() const { return kept_ ? std::string_view(kept_->control_url) : control_url_; }

 private:
  ServiceRoad() = default;

  struct KeptEndpoint {
    std::string control_url;
    std::string_view service_type;
  };

  // A road built for its call holds the endpoint itself; a kept one shares it.
  std::string control_url_;
  std::string_view service_type_;
  std::shared_ptr<const KeptEndpoint> kept_;
  std::shared_ptr<const ActionRoad> road_;
  RunAction run_action_;
  std::shared_ptr<CancellationToken> cancellation_;
};

}  // namespace corvane::upnp
