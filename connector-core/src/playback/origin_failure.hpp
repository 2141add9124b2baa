#pragma once
// A track whose origin the proxy cannot fetch plays on no rung: the renderer is not at fault
// and no other delivery helps. After a proxied rung failed, the ladder asks the proxy what its
// own fetch of the origin came to, and when it failed ends the play with a message that names
// the origin.

#include <optional>
#include <string>
#include <string_view>

#include "model/renderer.hpp"
#include "renderers/upnp/play_wire.hpp"
#include "proxy/network_session_watch.hpp"

namespace corvane::playback_strategy {

// The code of the play's error when the origin failed: retrying the play cannot help.
inline constexpr std::string_view kOriginFailedCode = "origin_failed";

// "scheme://host[:port]" of `url`, without user information; empty when it has no authority.
std::string origin_of(std::string_view url);

// The failed fetch of the origin of the relayed stream `proxied_url`, waited for through
// `wire` while the proxy still waits for the origin's answer; nothing when the origin
// answered, was never fetched, or the wait ended first.
std::optional<proxy::OriginFetch> failed_origin_fetch(const play_wire::PlayWire& wire,
                                                      const proxy::NetworkSessionWatches& watches,
                                                      std::string_view proxied_url);

// What went wrong with the origin, in the user's words.
std::string origin_failure_reason(const proxy::OriginFetch& failed);
// The user's message for a play to the renderer named `renderer_name` whose origin failed.
std::string origin_failure_message(std::string_view renderer_name, std::string_view track_url,
                                   const proxy::OriginFetch& failed);

}  // namespace corvane::playback_strategy
