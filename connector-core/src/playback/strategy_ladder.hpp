#pragma once
// The ladder of playback strategies built for one renderer and one play: the remembered
// strategy first, then the rungs of the renderer's family, each once; the OpenHome rung left
// out after repeated HTTP 501 answers; and the one text the user sees when every rung failed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/poison_mutex.hpp"
#include "playback/playback_strategy.hpp"
#include "model/renderer.hpp"

namespace corvane::playback_strategy {

// HTTP 501 answers to OpenHome plays, per renderer id; the program keeps one, in its transport
// runtime.
using OpenHome501Counts = PoisonMutex<std::map<std::string, std::uint32_t, std::less<>>>;

std::vector<PlaybackStrategy> retry_chain(OpenHome501Counts& openhome_501_counts, const renderer::Renderer& renderer,
                                          std::optional<PlaybackStrategy> preferred, bool https_needs_proxy);

// Keeps the first of each strategy, in order.
void dedup(std::vector<PlaybackStrategy>& chain);

// The chain as it applies to a track that the proxy relays (`relayed`) or not. A relayed track
// puts a remembered direct rung behind the first rung: handed the origin itself, the renderer
// hides a dead origin for the whole start window, where the proxy would name it at once. An
// unrelayed track gets the same URL and metadata from the full-metadata proxied rung as from
// the direct one, so the direct rung is that rung (in the place of the first of the two) and
// is not sent twice.
void fit_chain_to_track(std::vector<PlaybackStrategy>& chain, bool relayed);

bool should_skip_openhome_for_renderer(OpenHome501Counts& openhome_501_counts, const renderer::Renderer& renderer);
void record_openhome_501(OpenHome501Counts& openhome_501_counts, std::string_view renderer_id,
                         std::string_view renderer_name);

}  // namespace corvane::playback_strategy

namespace corvane::playback_upnp_core_ladder {

void push_upnp_core_ladder(std::vector<playback_strategy::PlaybackStrategy>& chain, const renderer::Renderer& renderer,
                           bool https_needs_proxy);

}  // namespace corvane::playback_upnp_core_ladder

namespace corvane::playback_smart_error {

// `attempted` is the number of rungs started.
std::string smart_error_message(const renderer::Renderer& renderer, std::string_view last_error, std::size_t attempted);

}  // namespace corvane::playback_smart_error
