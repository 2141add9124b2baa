#pragma once
// Re-reading a registered renderer's endpoints from its device description when its control
// URL may have gone stale (the device restarted on another port, or changed its services).

#include <memory>
#include <string>
#include <string_view>

#include "discovery/description_fetch.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::upnp {

// True when the renderer under exactly that key has a control URL or an OpenHome playlist
// URL; false for an unknown key or a poisoned state lock.
bool renderer_has_playback_url(app_state_lock::AppStateLock& state, std::string_view key);

// Fetches the description at the renderer's location, then at the descriptor candidates of
// its address (its RAAT port first), each under 2 seconds, and writes the endpoints of the
// first description found back into the registered renderer. The stored endpoints are
// replaced only once a description arrived: a failed refresh leaves a working renderer as it
// was. Answers whether the renderer has a playback endpoint afterwards (false when no
// description was found). `context.state` is not used; the state is `state`.
bool refresh_renderer_control_urls_from_location(const std::string& key,
                                                 const std::shared_ptr<app_state_lock::AppStateLock>& state,
                                                 const DescriptionFetchContext& context);

}  // namespace corvane::upnp
