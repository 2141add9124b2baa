#pragma once
// One UPnP AVTransport rung delivered: skip it when the renderer already plays this track,
// else stop and let the renderer settle, set the URI, wait for it to load, wait once more
// when the stream format changed on a renderer that asks for it, Play unless the renderer
// starts by itself, and confirm that playback started. Every request and wait goes through
// the play's wire, so a cancelled attempt sends nothing more.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "playback/transport_advance_guard.hpp"
#include "model/device_profile.hpp"

#include "playback/playback_areas.hpp"
#include "renderers/upnp/play_wire.hpp"

namespace corvane::proxy {
struct ProxyRuntime;
}

namespace corvane::playback_strategy {

// Renderer id to the format id of its last set-and-play; only ever inserted or overwritten.
using LastPlayFormats = PoisonMutex<std::map<std::string, std::uint32_t, std::less<>>>;

struct SetAndPlayRequest {
  std::optional<std::string> previous_stream_url;
  bool setnext_queued = false;
  std::string control_url;
  std::string uri;
  std::string metadata;
  std::string renderer_id;
  std::string name;
  std::string manufacturer;
  // The record's profile: whether to stop before the URI, to send Play after it, and how to
  // wait for the start.
  device_profile::DeviceProfile profile;
  std::uint32_t format_id = 0;
  std::uint32_t resync_delay_ms = 0;
  bool plain_protocol_info = false;
  bool is_denon_heos = false;
};

// `last_formats` decides the resync wait and takes the request's format.
Result<transport_advance_guard::SetUriAction> execute_upnp_set_and_play(const play_wire::PlayWire& wire,
                                                                        playback::PlayDiagnostics* listener,
                                                                        const proxy::ProxyRuntime& proxy,
                                                                        LastPlayFormats& last_formats,
                                                                        const SetAndPlayRequest& request);

}  // namespace corvane::playback_strategy
