#pragma once
// A local file a network renderer cannot play as stored, served converted: AIFF as FLAC, AAC
// (and FLAC) as 16-bit WAV, DSD as DoP in WAV or as PCM FLAC. Bodies whose length is known from
// the header (DoP) are computed by range; the others are converted once into the transcode
// cache and served from it.

#include <cstdint>
#include <optional>
#include <string>

#include "proxy/context.hpp"
#include "proxy/fetch_telemetry.hpp"
#include "proxy/proxy_session.hpp"
#include "proxy/reply.hpp"
#include "proxy/transcode_cache.hpp"

namespace corvane::proxy {

// Nothing when the request is not one of these routes (a browser session, no transcode);
// otherwise the answer, or a failed reply whose error the connection logs before it closes.
// Conversions are kept in the context's transcode cache; fetches and failed conversions are
// noted in its telemetry and watches.
std::optional<Reply> try_serve_network_format_transcode(const ProxyContext& context,
                                                        const std::optional<std::string>& range_header,
                                                        const std::string& path, const std::string& session_id,
                                                        std::optional<proxy_session::RendererTranscode> transcode,
                                                        proxy_session::StreamConsumer consumer,
                                                        std::optional<proxy_fetch_telemetry::HeaderList> telemetry,
                                                        std::optional<std::uint32_t> dsd_pcm_rate = std::nullopt);

}  // namespace corvane::proxy
