#pragma once
// The renderer list the web view shows: built from the registry, finalised (faces folded into
// one picker entry per device, names made unique) and sent as "renderers-updated".

#include <cstdint>
#include <memory>
#include <vector>

#include "common/time.hpp"
#include "model/renderer.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}
namespace corvane::events {
class CorvaneEventEmitter;
}

namespace corvane::upnp {

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;
using SharedEmitter = std::shared_ptr<events::CorvaneEventEmitter>;

// The full emission: settings, stability flags, device events, finalisation, boot restore.
void emit_renderer_list(const SharedEmitter& emitter, const SharedState& state,
                        const time::Clock& clock = time::system_clock());

// The stored records as they are, unfinalised.
void emit_renderers(const SharedEmitter& emitter, const SharedState& state);

// `state` may be null: then no invalid-signature marks and no pinned-zone remaps.
void finalize_renderer_list_for_ui(std::vector<renderer::Renderer>& renderers, const SharedState& state);

void disambiguate_renderer_names(std::vector<renderer::Renderer>& renderers);

// Entries in the renderer map; 0 when the state lock is poisoned.
std::uint64_t renderer_count(app_state_lock::AppStateLock& state);

}  // namespace corvane::upnp
