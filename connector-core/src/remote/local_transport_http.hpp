#pragma once
// The transport command table of the desktop application: the one place where the fifteen
// transport command names (with their argument keys and replies) meet the play road, the
// transport commands and multizone. The relay worker and the web view's bridge command call
// `dispatch`; the URI scheme and the proxy's invoke route call `invoke_transport_command`.
// Blocking: every call runs the operation on the caller's thread.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "advance/multizone_play.hpp"
#include "common/result.hpp"
#include "playback/play_local_file.hpp"
#include "playback/play_uri.hpp"
#include "transport/commands_set_next_uri.hpp"

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::local_transport_http {

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;

// In this order; the page's spine script is generated from the same list.
inline constexpr std::array<std::string_view, 15> kTransportCommands = {
    "play",         "pause",          "stop",           "seek",           "resume",
    "get_volume",   "set_volume",     "get_transport_info", "play_uri",   "set_next_uri",
    "clear_next_uri", "play_local_file", "multizone_play", "multizone_pause", "multizone_stop"};

inline constexpr std::string_view kNotInitialized = "local transport not initialized";

// Exactly the fifteen names of the list, compared case-sensitively.
bool dispatch_supports_command(std::string_view command);
// "unsupported local transport command: {}".
std::string unsupported_text(std::string_view command);

// The operations the table runs; `real()` is the play road, the transport commands and
// multizone themselves, on the transport side and play road of the program whose state the
// table is called with (each call holds that state, and the state holds both).
struct TransportOperations {
  using RendererCall = std::function<Status(const SharedState&, const std::string& renderer_id)>;
  RendererCall play;
  RendererCall pause;
  RendererCall stop;
  RendererCall clear_next_uri;
  std::function<Status(const SharedState&, const std::string& renderer_id, std::uint32_t seconds)> seek;
  std::function<Result<std::uint8_t>(const SharedState&, const std::string& renderer_id)> get_volume;
  std::function<void(const SharedState&, const std::string& renderer_id, std::uint8_t volume)> set_volume;
  std::function<Result<std::string>(const SharedState&, const std::string& renderer_id)> get_transport_info;
  std::function<Status(const SharedState&, const commands::PlayUriRequest&)> play_uri;
  std::function<Status(const SharedState&, const commands::SetNextUriRequest&)> set_next_uri;
  // The relay form: no events for the web view; answers the result object.
  std::function<Result<nlohmann::json>(const SharedState&, const commands::PlayLocalFileRequest&)> play_local_file;
  std::function<Result<nlohmann::json>(const SharedState&, const multizone::MultizonePlayRequest&)> multizone_play;
  std::function<Status(const SharedState&)> multizone_pause;
  std::function<Status(const SharedState&)> multizone_stop;

  static TransportOperations real(transport::TransportAreas& transport, playback::PlaybackAreas& playback);
};

// The reply of `invoke_transport_command`: the HTTP status and the envelope
// ({"ok":true,"result":...} or {"error":...,"ok":false}).
struct InvokeEnvelope {
  std::uint16_t status = 500;
  nlohmann::json body;
};

class TransportTable {
 public:
  explicit TransportTable(TransportOperations operations);

  // The application handle is stored once; later calls are ignored and answer false.
  bool store_app_handle(SharedState state);

  // Notes pipe activity, turns "resume" into "play", then runs the table.
  Result<nlohmann::json> dispatch(std::string_view command, const nlohmann::json& args) const;
  // The table itself; it does not know "resume". A play_uri is admitted as the page's own
  // command admits it (commands::admit_play_uri_request) before its operation runs.
  Result<nlohmann::json> dispatch_inner(std::string_view command, const nlohmann::json& args) const;
  // Names outside the list answer the unsupported envelope without running anything.
  InvokeEnvelope invoke_transport_command(std::string_view command, const nlohmann::json& args) const;

 private:
  SharedState app_handle() const;

  TransportOperations operations_;
  mutable std::mutex handle_mutex_;  // guards state_
  SharedState state_;
};

// The application's table (`APP_HANDLE` is its handle); the setup sequence stores the handle
// once.
void store_local_transport_app_handle(TransportTable& table, SharedState state);

// The URI scheme's request body {"command", "args"}: 400 "invalid json" or "missing command"
// (not a non-empty string), else the envelope of `invoke_transport_command` (absent "args" is
// null).
InvokeEnvelope invoke_from_json_body(const TransportTable& table, std::string_view body);

// Arguments of the proxy's invoke route. Only the shell's page holds the session token that
// route asks for, so stream URLs follow the page's own rule, as its IPC commands do (a stream
// from a server on the LAN plays); paths must be absolute without "..", and a file to play or
// queue must be one that library playback allows (in the catalogue of `library` when outside
// the library folders), as over the relay.
Status check_invoke_route_arguments(local_core_adapter::LocalCoreHandle& library, std::string_view command,
                                    const nlohmann::json& args);

}  // namespace corvane::local_transport_http
