#pragma once
// One stream on a group of renderers (the log lines call them zones): the group's records,
// resolving the requested renderers to targets, preparing each UPnP renderer, starting the
// group at once or on a staggered schedule, stopping it, and the drift monitor's stop signal.
// The group that last started is remembered, so a group stop reaches only its members and a
// transport command to a member ends the group's drift monitor. Blocking: callers run these on
// threads of their own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "advance/sync.hpp"
#include "common/result.hpp"
#include "model/renderer.hpp"
#include "proxy/network_session_watch.hpp"
#include "renderers/bluos/bluos_blocking.hpp"
#include "renderers/bluos/bluos_play.hpp"
#include "upnp/avtransport_client.hpp"

namespace corvane::control_url {
class ControlUrlNetwork;
}
namespace corvane::renderer_clients {
class RendererClientsTable;
}
namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::multizone {

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;
using RendererMap = std::unordered_map<std::string, renderer::Renderer>;

struct MultizoneRenderer {
  std::string renderer_id;
  std::optional<std::uint32_t> volume;
};

struct MultizoneResult {
  std::string renderer_id;
  bool success = false;
  std::optional<std::string> error;

  bool operator==(const MultizoneResult&) const = default;
};

// {"renderer_id", "success", "error"} in that order; "error" null when none.
nlohmann::ordered_json to_json(const MultizoneResult& result);
nlohmann::ordered_json to_json(const std::vector<MultizoneResult>& results);
// An object with "renderer_id" (required text) and "volume" (optional unsigned), or a
// two-element array in that order.
Result<MultizoneRenderer> multizone_renderer_from_json(const nlohmann::json& value);

struct TrackDescriptor {
  std::string stream_url;
  std::string title;
  std::string artist;
  std::string album;
  std::optional<std::string> art_url;
  std::uint32_t format_id = 0;
  std::uint32_t duration_secs = 0;
};

struct SetupResult {
  std::string renderer_id;
  std::string control_url;
  std::string name;
  bool rygel = false;
  bool sonos = false;
};

// The origin of a stream the proxy relays, and what the proxy's fetch of it came to.
struct OriginOutcome {
  std::string origin_url;
  proxy::OriginFetch fetch;
};

// What the group operations send over the wire; tests put fakes in.
struct GroupWire {
  // Resolves the renderer's AVTransport URL (refreshing it when needed).
  std::function<Result<std::string>(const SharedState& state, const std::string& renderer_id)> ensure_avt_url;
  // One AVTransport action on a renderer found by id (SetAVTransportURI).
  std::function<Result<std::string>(const SharedState& state, const std::string& renderer_id, std::string_view action,
                                    std::string_view arguments)>
      renderer_avt_action;
  // One AVTransport action on a control URL (Play, Stop).
  std::function<Result<std::string>(const std::string& control_url, std::string_view action,
                                    std::string_view arguments)>
      avt_action;
  // A BluOS member (transport type "bluesound"): the one request that hands it the stream and
  // starts it, asking it to repeat the stream when `repeat`, and its stop. Default: the players'
  // own client.
  std::function<Status(const bluesound::PlayRequest& request, bool repeat)> bluos_play = bluesound::play_url_nowait;
  std::function<Status(const std::string& ip)> bluos_stop = bluesound::stop_blocking;
  std::function<void(std::chrono::milliseconds)> sleep;
  sync::SyncWire sync = sync::SyncWire::real();
  // The stream proxy's registration of the group stream (one upstream fetch for every zone;
  // empty when no local address suits the renderer) and of the calibration track (nothing when
  // it cannot be read): (session map, upstream or path, renderer address, proxy port). Unset:
  // the group plays the URL as given and measures with the real track.
  std::function<std::string(PoisonMutex<state::ProxySessionMap>&, std::string_view, std::string_view, std::uint16_t)>
      register_group_stream;
  std::function<std::optional<std::string>(PoisonMutex<state::ProxySessionMap>&, std::string_view, std::string_view,
                                           std::uint16_t)>
      register_calibration_stream;

  // When the stream's data (the body of a success answer) first reached the renderer at an
  // address, as the proxy saw it; nothing when it did not, or the URL is not the proxy's.
  // Unset: no delivery is ever seen.
  std::function<std::optional<std::chrono::steady_clock::time_point>(const std::string& stream_url,
                                                                     const std::string& renderer_ip)>
      first_data;
  // What the proxy's own fetch of the stream's origin has come to; nothing for a stream the
  // proxy fetches from no origin (a local file) or has not fetched yet. Unset: nothing.
  std::function<std::optional<OriginOutcome>(const std::string& stream_url)> origin_fetch;

  // The real wire; a renderer's control URL is resolved, and re-read after a failure, through
  // `network`, the resolver network of the program the wire's commands run for (it outlives
  // the wire). Actions on a renderer found by id go through the program's client of it; those
  // at a control URL go through `clients`' client of the renderer there, and are sent by a
  // client built for the call where no table is given or no renderer is known at the URL.
  static GroupWire real(control_url::ControlUrlNetwork& network,
                        std::shared_ptr<const renderer_clients::RendererClientsTable> clients = nullptr);
  // The real wire with the group and calibration streams registered by the proxy of `state`'s
  // program, on its LAN address.
  static GroupWire real_through_proxy_of(const SharedState& state, control_url::ControlUrlNetwork& network);
  // The AVTransport of a renderer found by id, over renderer_avt_action.
  upnp::AvTransportClient renderer_avtransport(const SharedState& state, const std::string& renderer_id) const;
  // The AVTransport at a control URL, over avt_action.
  upnp::AvTransportClient avtransport_at(const std::string& control_url) const;
};

// By exact key, else (ids of more than four dash-separated parts) by the IPv4 address the
// last four parts spell. Call under the state lock.
std::optional<std::pair<std::string, renderer::Renderer>> find_renderer(const RendererMap& renderers,
                                                                        std::string_view renderer_id);

sync::SyncTarget sync_target_of(const renderer::Renderer& renderer);

// Error: "poisoned lock: another task failed inside".
Result<std::vector<sync::SyncTarget>> build_sync_targets(const SharedState& state,
                                                         const std::vector<MultizoneRenderer>& renderers);

// Stops the running drift monitor, if any, and forgets the group.
void cancel_drift_monitor(const SharedState& state);

// A transport command (play, pause, stop, seek, a new URI) reached `renderer_id`: when it is
// a member of the running group, the group's drift monitor stops, so it never seeks a
// renderer that now plays something else.
void note_member_transport_command(const SharedState& state, std::string_view renderer_id);

// The members of the group that last started; the program keeps one, in its transport runtime.
struct GroupMembers {
  std::mutex mutex;
  std::vector<sync::SyncTarget> members;  // guarded by mutex
};

// The renderer ids of the group that last started; empty when none runs.
std::vector<std::string> current_group_members(GroupMembers& group);
// The members of the group that last started, forgotten here (the group stop).
std::vector<sync::SyncTarget> take_group_members(GroupMembers& group);
// Records the group that just started (its drift monitor holds the state's stop signal).
void remember_group(GroupMembers& group, std::vector<sync::SyncTarget> members);

// Errors: the poisoned-lock text, "Renderer {} not found", the control-URL resolver's,
// "SetAVTransportURI failed for '{}': {}".
Result<SetupResult> setup_transport_uri(const SharedState& state, const std::string& renderer_id,
                                        const TrackDescriptor& track, const GroupWire& wire);

std::vector<MultizoneResult> multizone_simultaneous_play(const SharedState& state,
                                                         const std::vector<sync::SyncTarget>& group,
                                                         const TrackDescriptor& track, bool repeat,
                                                         const GroupWire& wire);

void stop_all_renderers(const std::vector<sync::SyncTarget>& group, const GroupWire& wire);
// A Play's success answer proves nothing (a renderer that cannot open the stream may sit
// PLAYING at 0:00): the track's data must have reached each started UPnP member, or its
// position moved, within `window`, else its result becomes a failure. A member the data never
// reached fails at once when the proxy's fetch of the stream's origin failed, with a message
// that names the origin.
std::vector<MultizoneResult> confirm_members_started(std::vector<MultizoneResult> results,
                                                    const std::vector<sync::SyncTarget>& group,
                                                    const std::string& stream_url, const GroupWire& wire,
                                                    std::chrono::milliseconds window);

// Prepares every UPnP renderer, then fires each Play at its delay after one start instant.
std::vector<MultizoneResult> multizone_staggered_play(const std::vector<sync::PlayScheduleEntry>& schedule,
                                                      const SharedState& state, const TrackDescriptor& track,
                                                      const GroupWire& wire);

// The format table of the setup.
std::string preferred_mime_for_format(std::uint32_t format_id);

// The first `max_bytes` bytes of `text`, cut back to a character boundary.
std::string_view cut_to_bytes(std::string_view text, std::size_t max_bytes);

}  // namespace corvane::multizone
