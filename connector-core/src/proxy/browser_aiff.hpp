#pragma once
// AIFF and AIFC for the web view's own audio element, which plays neither: a WAV rewrap served
// by range straight from the file at 96 kHz and below, a downsample to 96 kHz above it, and a
// full decode of compressed AIFC; the two conversions go through the transcode cache.

#include <optional>
#include <string>

#include "proxy/reply.hpp"
#include "proxy/transcode_cache.hpp"

namespace corvane::proxy {

inline constexpr std::uint32_t kBrowserMaxAiffRate = 96000;

// The conversions are kept in `cache`.
Reply serve_local_aiff_for_browser(TranscodeCache& cache, const std::string& path,
                                   const std::optional<std::string>& range_header, const std::string& session_id);

}  // namespace corvane::proxy
