#pragma once
// The user's per-renderer settings from the web view: gapless hand-over, a fixed resync delay
// for playing together, and a custom name. Each setter changes the saved settings and the live
// record together, writes the file after the state lock is released, and answers the
// refreshed renderer list for "renderers-updated".

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "renderers/upnp/play_wire.hpp"
#include "model/renderer.hpp"

namespace corvane::playback {
class PlayDiagnostics;
}

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::commands {

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;

// Every record with its settings applied, faces folded and names made distinct.
Result<std::vector<renderer::Renderer>> refreshed_renderer_list(const SharedState& state);

// Turning gapless off also withdraws a track already queued on the renderer, which would
// otherwise play it while the web view advances too. `diagnostics` are the play diagnostics of
// the program that owns `state` (null where it has none).
Result<std::vector<renderer::Renderer>> set_renderer_gapless_enabled(
    playback::PlayDiagnostics* diagnostics, const SharedState& state, std::string_view renderer_id, bool enabled,
    const play_wire::PlayWire& wire = play_wire::PlayWire::real());

// 0, 100, 250, 500 or 1000 ms; any other value counts as 0.
Result<std::vector<renderer::Renderer>> set_renderer_resync_delay(const SharedState& state,
                                                                  std::string_view renderer_id,
                                                                  std::uint32_t delay_ms);

// An empty name clears the custom name. The list carries no device settings.
Result<std::vector<renderer::Renderer>> rename_renderer(const SharedState& state, std::string_view renderer_id,
                                                        std::string_view custom_name);

}  // namespace corvane::commands
