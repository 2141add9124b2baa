#pragma once
// The page's local transport bridge (tier 3): the transport command table it runs commands on
// and the bridge's path records. The app manages one once the table holds the application
// state, early in the set-up; the bridge command and the relay find it there, and a command that
// comes before it is answered that the bridge is still starting.

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "remote/transport_beacons.hpp"

namespace corvane::local_transport_http {
class TransportTable;
}

namespace corvane::app::local_transport {

inline constexpr std::string_view kDispatchUnavailable =
    "the local transport bridge is still starting: {} was not run, try again in a moment";

// Safe from any thread; its calls may block on the renderer they command.
class TransportBridge {
 public:
  explicit TransportBridge(std::shared_ptr<const local_transport_http::TransportTable> table);

  Result<nlohmann::json> dispatch(std::string_view command, const nlohmann::json& args) const;
  void note_path_used(std::string_view command) const;
  void note_command_failed(std::string_view command, std::string_view error) const;

 private:
  const std::shared_ptr<const local_transport_http::TransportTable> table_;
  mutable local_transport_http::TransportBeaconCap failure_cap_;
};

// The bridge's dispatch, or kDispatchUnavailable without a bridge.
Result<nlohmann::json> dispatch_on_bridge(const std::shared_ptr<const TransportBridge>& bridge,
                                          std::string_view command, const nlohmann::json& args);

}  // namespace corvane::app::local_transport
