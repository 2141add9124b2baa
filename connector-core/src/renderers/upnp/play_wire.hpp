#pragma once
// The wire one play talks over. Every SOAP request and every wait of a play goes through it,
// so that one cancellation ends them all: once the play's token is cancelled no request is
// sent any more and every wait returns at once. Blocking: plays run on threads of their own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/http_client.hpp"
#include "common/result.hpp"
#include "renderers/upnp/play_sequence.hpp"
#include "renderers/upnp/renderer_clients.hpp"
#include "renderers/upnp/transport_queries.hpp"
#include "upnp/avtransport_client.hpp"
#include "upnp/openhome_playlist_client.hpp"
#include "upnp/rendering_control_client.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::play_wire {

using Cancellation = std::shared_ptr<CancellationToken>;
using Clock = std::chrono::steady_clock;

// Sleeps unless the token is (or becomes) cancelled; false when it was cancelled.
bool sleep_unless_cancelled(const Cancellation& cancellation, std::chrono::milliseconds delay);

// A token that is cancelled with its parent (or on its own); the link ends with the object.
class LinkedCancellation {
 public:
  explicit LinkedCancellation(Cancellation parent);
  ~LinkedCancellation();
  LinkedCancellation(const LinkedCancellation&) = delete;
  LinkedCancellation& operator=(const LinkedCancellation&) = delete;
  const Cancellation& token() const { return token_; }

 private:
  Cancellation parent_;
  Cancellation token_;
  std::uint64_t waker_ = 0;
};

struct PlayWire {
  using SendAction = std::function<Result<std::string>(const std::string& control_url, std::string_view service_type,
                                                       std::string_view action, std::string_view argument_xml,
                                                       const Cancellation& cancellation)>;
  using Sleep = std::function<bool(std::chrono::milliseconds delay, const Cancellation& cancellation)>;

  // Never null.
  Cancellation cancellation = std::make_shared<CancellationToken>();
  // A road of the caller's own (a fake). Unset on the real wire: each service client holds its
  // control URL and this wire's token and posts through soap::soap_action itself.
  SendAction send;
  // The program's renderer clients: the AVTransport, RenderingControl and OpenHome Playlist
  // actions to a renderer known at the URL go through its own client, under this wire's token.
  // Unset (a wire of no program), or no renderer known there: the client is built for the call.
  std::shared_ptr<const renderer_clients::RendererClientsTable> clients;
  // Default: the monotonic clock and sleep_unless_cancelled.
  std::function<Clock::time_point()> now;
  Sleep sleep;

  // The real wire under a token of its own.
  static PlayWire real(Cancellation cancellation = nullptr);
  // The same wire under another token.
  PlayWire under(Cancellation other) const;

  bool cancelled() const { return cancellation->is_cancelled(); }
  // Refuses with "request cancelled" once cancelled; nothing reaches the renderer then.
  Result<std::string> action(const std::string& url, std::string_view service_type, std::string_view action_name,
                             std::string_view argument_xml) const;
  Result<std::string> avt_action(const std::string& control_url, std::string_view action_name,
                                 std::string_view argument_xml) const;
  // The services at a control URL, over this wire: built with the URL and the token, so that
  // their requests reach the renderer without coming back through the wire.
  upnp::AvTransportClient avtransport(const std::string& control_url) const;
  upnp::RenderingControlClient rendering_control(const std::string& control_url) const;
  upnp::OpenHomePlaylistClient openhome_playlist(const std::string& playlist_url) const;
  // GetTransportInfo's CurrentTransportState.
  Result<std::string> transport_state(const std::string& control_url) const;
  Result<soap::PositionInfo> position_info(const std::string& control_url) const;
  // False when cancelled before or during the pause.
  bool pause(std::chrono::milliseconds delay) const;
  std::uint64_t elapsed_ms_since(Clock::time_point start) const;
  // The control client's play sequence on this wire (its sleeps end early on cancel).
  soap::PlaySequenceServices sequence_services() const;
};

// `wire` with the renderer clients of `state`'s program, unless it holds a table already.
PlayWire with_program_clients(PlayWire wire, const app_state_lock::AppStateLock& state);

}  // namespace corvane::play_wire
