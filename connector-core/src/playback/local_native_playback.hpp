#pragma once
// Playing a URL on the computer's own output, from the renderer record the web view chose:
// the device behind the renderer, DSD as DoP where the DAC takes it (else decimated), and the
// local file behind a proxy URL read from disk rather than over HTTP.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_client.hpp"
#include "common/result.hpp"
#include "model/renderer.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::listening_evidence {
class ListeningEvidence;
}

namespace corvane::local_output {
class ExclusiveAudioEngine;
struct PlayRequest;
}

namespace corvane::local_native_playback {

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;

// The PCM rate a "/test-tone/{rate}" URL names (44100, 48000, 96000, 192000 or 352800).
std::optional<std::uint32_t> parse_test_tone_pcm_rate(std::string_view url);

// "file://…" for a proxy stream URL whose session is a local file that exists; else the URL.
std::string resolve_exclusive_media_url(const SharedState& state, std::string_view url);

// What the downloads of remote sources played on the computer's own output may connect to: no
// address of this computer's (proxy::upstream_connection_judge). `state` may be null.
HttpConnectJudge exclusive_download_judge(const SharedState& state);

// The engine's play of `media_url` (already resolved to a local file where there is one) on the
// device named: the device resolved (its lookup error unchanged), the program's incident outbox
// and download judge attached.
Result<local_output::PlayRequest> exclusive_play_request(local_output::ExclusiveAudioEngine& engine,
                                                         const SharedState& state, std::string media_url,
                                                         std::string_view device_id, std::uint32_t sample_rate,
                                                         std::uint32_t bit_depth, bool use_dop, bool is_dsd);

// The engine's play on the device named, its error unchanged; a DSD test tone whose delivery
// the device does not honour is stopped and refused with `device_label` in the text. A remote
// URL's download connects to no address of this computer's (proxy::upstream_connection_judge).
// `state` may be null (no proxy sessions, no forced PCM).
Status play_on_device(local_output::ExclusiveAudioEngine& engine, const SharedState& state, std::string_view url, std::string_view device_id,
                      std::uint32_t sample_rate, std::uint32_t bit_depth, bool dsd, std::string_view device_label = {});

// On success the renderer becomes the active one of `evidence`, the listening evidence of the
// program that owns `state`, and `url` (not the file it may resolve to) is what the live session
// was asked to play.
Status exclusive_play_url(listening_evidence::ListeningEvidence& evidence, const SharedState& state,
                          std::string_view url, const renderer::Renderer& renderer, std::uint32_t sample_rate,
                          std::uint32_t bit_depth, bool dsd);

// Whether the live exclusive session was asked for this source (same URL up to its query) and
// still plays or fills for it.
bool should_skip_play_uri_exclusive_reopen(const SharedState& state, std::string_view url);

}  // namespace corvane::local_native_playback
