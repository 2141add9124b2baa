#pragma once
// At every publication of the renderer list, the zone the user last played on is looked up
// among the live renderers; when it is there the page is told which renderer it is
// ("corvane-zone-restore-ready") so it can restore the zone after a restart.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "advance/last_playback_session.hpp"
#include "common/result.hpp"
#include "model/renderer.hpp"

namespace corvane::zone_restore {

// Evaluates a script in the main window.
using MainWindowEval = std::function<Status(std::string_view script)>;

// The best match over the whole list: the exact id first, then the normalised id, then the
// durable key, then the name (ASCII case ignored); list order decides within one rule.
std::optional<renderer::Renderer> match_saved_renderer(const last_playback_session::LastPlaybackSession& saved,
                                                       std::span<const renderer::Renderer> renderers);

// The script for a match: the saved record's seed, then the DOM event.
std::string restore_script(const last_playback_session::LastPlaybackSession& saved, std::string_view matched_id);

// Hands the restore script of a match with the record in `directory` (the per-device settings
// folder) to `evaluate`; an empty one (no window): nothing is dispatched.
void on_renderer_list_for_boot_restore(const std::filesystem::path& directory, std::span<const renderer::Renderer> renderers,
                                       const MainWindowEval& evaluate);

}  // namespace corvane::zone_restore
