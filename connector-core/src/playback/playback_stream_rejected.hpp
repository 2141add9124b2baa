#pragma once
// Renderers that accept SetAVTransportURI and then refuse the stream: whether a renderer
// claims uncompressed PCM as WAV or L16, the report of a refused stream with what the proxy
// saw of the renderer's fetches, and the beacon of every LPCM rung attempt.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "playback/playback_strategy.hpp"
#include "model/renderer.hpp"

namespace corvane::proxy {
struct ProxyRuntime;
}

namespace corvane::playback_stream_rejected {

bool renderer_advertises_lpcm_wav(const std::optional<renderer_capabilities::RendererCapabilities>& caps,
                                  const std::vector<std::string>& sink_protocols);

// The telemetry of the session the strategy last handed over is taken from the proxy runtime
// of the playing state.
void report_stream_rejected_failure(std::string_view renderer_id, const renderer::Renderer& renderer,
                                    playback_strategy::PlaybackStrategy strategy, std::string_view error,
                                    const playback_strategy::ResolvedUrls& resolved,
                                    proxy::ProxyRuntime& proxy_runtime);

}  // namespace corvane::playback_stream_rejected

namespace corvane::lpcm_rung_beacon {

// Acts for LpcmWavProxied only; `error` absent means the rung worked.
void note_lpcm_strategy_result(playback_strategy::PlaybackStrategy strategy, std::string_view renderer_id,
                               const renderer::Renderer& renderer, const std::optional<std::string>& error);

void emit_lpcm_rung_attempted_beacon(std::string_view renderer_id, const renderer::Renderer& renderer,
                                     std::string_view result, const std::optional<std::string>& error);

}  // namespace corvane::lpcm_rung_beacon
