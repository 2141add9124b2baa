#pragma once
// The answers of the proxy's converted media bodies (WAV and FLAC): the fixed head with its
// byte range, and the body taken from the transcode cache or computed range by range.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "audio/byte_sink.hpp"
#include "proxy/fetch_telemetry.hpp"
#include "proxy/ranges.hpp"
#include "proxy/reply.hpp"
#include "proxy/transcode_cache.hpp"

namespace corvane::proxy {

inline constexpr std::string_view kWavContentType = "audio/wav";
inline constexpr std::string_view kFlacContentType = "audio/flac";

// Status line, Content-Type, Content-Length, Content-Range (partial only), Accept-Ranges, the
// cross-origin headers and "Connection: close".
std::string media_body_head(const FileByteRange& range, std::string_view content_type);
// The 416 answer of a range the body cannot satisfy.
std::string media_unsatisfiable_reply(const FileByteRange& range);

// Who receives a finished body's numbers: the bytes sent and the range answered.
using BodyFinished = std::function<void(std::uint64_t sent, const FileByteRange& range, std::uint64_t total)>;

// The debug line of a finished WAV body ("[Proxy] WAV session {} served {} bytes ({}-{}/{})")
// and of a FLAC body ("[Proxy] network FLAC transcode session {} served ...").
BodyFinished log_wav_served(std::string session_id);
BodyFinished log_flac_served(std::string session_id);

struct MediaFetch {
  std::string session_id;
  // The request's headers for the session's fetch record; none for a request that is no fetch.
  std::optional<proxy_fetch_telemetry::HeaderList> telemetry;
  // Where the record goes; set whenever `telemetry` is.
  std::shared_ptr<proxy_fetch_telemetry::FetchTelemetryStore> store;
};

Reply serve_cached_body(CachedBodyHandle body, std::string_view content_type,
                        const std::optional<std::string>& range_header, MediaFetch fetch, BodyFinished finished);

// Writes bytes [first, first + length) of the body to the sink; runs on a blocking thread.
using RangeProducer = std::function<Status(std::uint64_t first, std::uint64_t length, const audio::ByteSink& sink)>;

Reply serve_computed_body(std::uint64_t total, std::string_view content_type, RangeProducer produce,
                          const std::optional<std::string>& range_header, MediaFetch fetch, BodyFinished finished);

}  // namespace corvane::proxy
