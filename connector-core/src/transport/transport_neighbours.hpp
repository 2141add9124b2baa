#pragma once
// What the transport code that holds no state needs of areas that are built elsewhere or
// later: the background service. The application installs the
// slots it has. An empty slot answers with a clear "not available yet" error where a command
// would have acted.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/hook_slots.hpp"
#include "common/result.hpp"
#include "renderers/upnp/transport_queries.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}
namespace corvane::setnext_boundary {
struct QueuedSetNext;
}

namespace corvane::transport_neighbours {

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;

inline constexpr std::string_view kExclusiveUnavailable = "exclusive local output not available yet";
inline constexpr std::string_view kBluosUnavailable = "BluOS control not available yet";
inline constexpr std::string_view kKefUnavailable = "KEF native volume not available yet";
inline constexpr std::string_view kRaatUnavailable = "RAAT control not available yet";
inline constexpr std::string_view kServiceUnavailable = "background service relay not available yet";

// The exclusive engine's snapshot as the evidence monitor reads it.
struct ExclusivePlaybackState {
  bool is_playing = false;
  bool is_buffering = false;
  // The decoder finished, the sample ring drained and the engine is not buffering.
  bool ended = false;
};

// The slots whose callers hold no state: the service relay of the
// event delivery. Everything a command or a monitor with the state tells goes to its TransportListener (transport/transport_listener.hpp).
struct Service {
  // Whether the background service's process is alive.
  std::function<bool()> is_alive;
  // One command line to the service socket, answered within `limit`.
  std::function<Status(const std::string& line, std::chrono::milliseconds limit)> send_line;
  // The event written to every subscriber; true when at least one took it.
  std::function<bool(std::string_view event, const std::string& payload_json)> broadcast;
};

struct Neighbours {
  Service service;
};

// Replaces the installed set; safe from any thread.
void install(Neighbours neighbours);
// The installed set (every slot empty before install).
std::shared_ptr<const Neighbours> current();
// Every slot of the set by name, and whether it is filled.
std::vector<hook_slots::Slot> slots(const Neighbours& set);

// The slots as calls: an empty slot answers its family's "not available yet" error.
bool service_is_alive();
Status service_send_line(const std::string& line, std::chrono::milliseconds limit);
bool service_broadcast(std::string_view event, const std::string& payload_json);


}  // namespace corvane::transport_neighbours
