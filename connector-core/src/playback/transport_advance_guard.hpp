#pragma once
// Whether two stream URIs name the same track, whatever host, token, expiry, query order or
// letter case they carry; and the evidence lines and beacons of the advance guards.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::transport_advance_guard {

inline constexpr std::string_view kSameTrackAlreadyLoaded = "same_track_already_loaded";
inline constexpr std::string_view kSetUriSuppressedMarker = "set_uri_suppressed=";

// What the SetAVTransportURI step did: sent the URI, or skipped it for `reason`.
struct SetUriAction {
  bool suppressed = false;
  std::string reason;

  static SetUriAction sent() { return {}; }
  static SetUriAction suppressed_because(std::string_view why) { return {true, std::string(why)}; }
  bool operator==(const SetUriAction&) const = default;
};

// Byte-equal texts are the same track; otherwise both trimmed must be non-empty, and two
// proxy stream URLs compare by session id, anything else by the normalised form.
bool uri_same_track(std::string_view first, std::string_view second);

// The lower-cased session id of a proxy stream URL ("/stream/<id>/..."), else nothing.
std::optional<std::string> proxy_session_id(std::string_view uri);

// Scheme and host lower-cased, a default port dropped, the path lower-cased without trailing
// slashes, the query without credential parameters (sig, token, exp, ...) decoded, lower-cased
// by name and sorted; no user, password or fragment. A text that is no absolute URL is itself
// lower-cased without trailing slashes.
std::string normalize_stream_uri(std::string_view uri);

// The reason after the first "set_uri_suppressed=" in an outcome text, up to the next marker,
// ':' or blank; nothing when absent or empty.
std::optional<std::string> parse_set_uri_suppressed_reason(std::string_view outcome);

std::string advance_guard_evidence(std::string_view tag, std::string_view renderer_id, std::string_view state,
                                   std::uint64_t position, std::uint64_t duration, std::uint64_t wall_elapsed,
                                   std::uint64_t since_play_uri);

void emit_advance_retry(std::string_view renderer_id, std::string_view reason, std::uint32_t attempt);
void emit_advance_recovered(std::string_view renderer_id, std::string_view canonical_id, std::uint32_t attempt);
void emit_set_uri_suppressed(std::string_view renderer_id, std::string_view reason);
void emit_early_advance_suppressed(std::string_view renderer_id, std::string_view source, std::string_view reason,
                                   std::uint64_t wall_elapsed_ms);

}  // namespace corvane::transport_advance_guard
