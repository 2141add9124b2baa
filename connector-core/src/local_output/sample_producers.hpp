#pragma once
// The three producers that fill a session's ring: PCM decoding, DoP framing of DSD, and DSD
// decimated to PCM. Each publishes the stream's rate, channels and length first, reads a local
// file or the shared download, and stops at once when the session is stopped. A failed read is
// an error, never the end of the track.

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "local_output/exclusive_http_source.hpp"
#include "local_output/session_shared.hpp"

namespace corvane::local_output {

// A remote URL is read through the shared download of `downloads`, whose connections `judge`
// admits (HttpDownloads::share).
Status decode_pcm_to_ring_blocking(HttpDownloads& downloads, const HttpConnectJudge& judge, std::string_view label,
                                   const std::string& url, SessionShared& session);
Status encode_dsd_to_dop_ring(HttpDownloads& downloads, const HttpConnectJudge& judge, const std::string& url,
                              SessionShared& session);
Status decode_dsd_to_ring_blocking(HttpDownloads& downloads, const HttpConnectJudge& judge, const std::string& url,
                                   SessionShared& session);

// "flac", "wav", "mp3" or empty, from the URL text as written.
std::string_view container_hint(std::string_view url);

// At most `limit` bytes, cut at a character boundary.
std::string_view cut_for_log(std::string_view text, std::size_t limit = 80);

}  // namespace corvane::local_output
