#pragma once
// The names the transport code and the parts it is built with share: the errors of areas a process does not
// have ("not available yet" where a command would have acted) and the exclusive engine's
// snapshot.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "renderers/bluos/bluos_control.hpp"
#include "renderers/kef/kef_volume_client.hpp"
#include "renderers/raat/raat_control.hpp"
#include "renderers/renderer_driver.hpp"
#include "renderers/upnp/transport_queries.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}
namespace corvane::setnext_boundary {
struct QueuedSetNext;
}

namespace corvane::transport {

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;

inline constexpr std::string_view kExclusiveUnavailable = renderer_driver::kExclusivePlayerUnavailable;
inline constexpr std::string_view kBluosUnavailable = bluesound::kBluosControlUnavailable;
inline constexpr std::string_view kKefUnavailable = kef_w2_volume::kKefNativeUnavailable;
inline constexpr std::string_view kRaatUnavailable = raat::kRaatControlUnavailable;
inline constexpr std::string_view kServiceUnavailable = "background service relay not available yet";

// The exclusive engine's snapshot as the evidence monitor reads it.
struct ExclusivePlaybackState {
  bool is_playing = false;
  bool is_buffering = false;
  // The decoder finished, the sample ring drained and the engine is not buffering.
  bool ended = false;
};

}  // namespace corvane::transport
