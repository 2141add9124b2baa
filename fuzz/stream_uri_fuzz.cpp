// Stream URIs as renderers report them (TrackURI, CurrentURI) against the one the play road
// set: two texts split at the first line feed, compared as tracks and normalised.
#include <cstddef>
#include <cstdint>
#include <string>

#include "playback/transport_advance_guard.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto split = text.find('\n');
  const std::string first = text.substr(0, split);
  const std::string second = split == std::string::npos ? std::string() : text.substr(split + 1);
  using namespace corvane::transport_advance_guard;
  (void)uri_same_track(first, second);
  (void)normalize_stream_uri(first);
  (void)proxy_session_id(second);
  (void)parse_set_uri_suppressed_reason(text);
  return 0;
}
