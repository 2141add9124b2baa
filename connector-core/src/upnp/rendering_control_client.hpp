#pragma once
// The RenderingControl service of a UPnP renderer, one method per action, on instance 0's
// Master channel.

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

  Result<std::string> get_volume() const;
  Result<std::string> set_volume(unsigned volume) const;

 private:
  RunAction run_action_;
};

}  // namespace corvane::upnp
