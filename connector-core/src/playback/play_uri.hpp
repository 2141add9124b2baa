#pragma once
// The play-URI command: one track, given as a URL, on one renderer. Around the play road of
// the renderer's family (UPnP strategy ladder, OpenHome playlist, BluOS, the computer's own
// output) it keeps one play per renderer, stops the previous zone, retries transient network
// failures and does the bookkeeping of a play that worked. Blocking: it runs on a thread of
// its own and answers once the renderer has confirmed playback or the play has failed.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "playback/play_attempts.hpp"

namespace corvane::playback {
class PlaybackAreas;
}

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::commands {

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;

struct PlayUriRequest {
  std::string renderer_id;
  std::string uri;
  std::string title;
  std::string artist;
  std::string album;
  std::uint32_t format_id = 0;
  std::uint32_t duration_secs = 0;
  std::optional<std::string> art_url;
  std::optional<std::uint32_t> start_seconds;
};

struct PlayOptions {
  // The wire every play of this command uses; each play runs it under a token of its own.
  play_wire::PlayWire wire = play_wire::PlayWire::real();
  playback_strategy::AttemptLimits limits;
  // Before the first, second and third try of the play road.
  std::array<std::chrono::milliseconds, 3> retry_delays{std::chrono::milliseconds(0), std::chrono::milliseconds(500),
                                                        std::chrono::milliseconds(1500)};
};

inline constexpr std::string_view kSupersededText = "play superseded by a newer play on this renderer";

// Renderers are only ever handed web streams: any other scheme (file:, javascript:, data:,
// none at all) is refused before a renderer is spoken to.
Status check_play_uri_scheme(std::string_view uri);

// A renderer fetches the stream itself, so a URL on a loopback, link-local or unspecified
// host ("localhost" and its subdomains, 127.0.0.0/8, ::1, 169.254.0.0/16, fe80::/10, 0.0.0.0,
// in every spelling the URL parser reads them) would send it into its own services or its own
// link; a URL that parser refuses or finds no host in is no stream (the scheme check's text
// when that check refuses it too, else "unsupported URI: {why}").
// The one such URL the product hands out is its own stream proxy's on loopback
// (`own_proxy_port`, when it has one), which stays playable.
Status check_play_uri_host(std::string_view uri, std::uint16_t own_proxy_port);
// The same against the port of the stream proxy of the program that owns `state`.
Status check_play_uri_host(const SharedState& state, std::string_view uri);

// The URL a renderer is handed for `uri` once the host check admits it. Renderers' URL parsers
// differ where libcurl's is lenient ("http:/h/x" and "http:///h/x" have no host to a strict
// RFC 3986 reader, and the host h to libcurl and browsers), and the rules that tell http from
// https read the text, so a URL is handed on as written only when its scheme is in lower case
// and exactly "//" follows it; otherwise it is written so ("hTtP://h/x" and "http:/h/x" become
// "http://h/x"), and the URL so written is judged as well. Refused with the host check's text,
// else the scheme check's.
Result<std::string> admitted_stream_url(std::string_view uri, std::uint16_t own_proxy_port);
// The same against the port of the stream proxy of the program that owns `state`.
Result<std::string> admitted_stream_url(const SharedState& state, std::string_view uri);

// The admission every road of a play takes before the play road runs (the page's command, and
// the transport table behind the URI scheme, the bridge command, the relay and the proxy's
// invoke route): `admitted_stream_url`, its refusal logged. On success `request.uri` is the
// admitted URL.
Status admit_play_uri_request(const SharedState& state, PlayUriRequest& request);

// `areas` is the play road of the program that owns `state`.
Status play_uri(playback::PlaybackAreas& areas, const SharedState& state, const PlayUriRequest& request,
                const PlayOptions& options = {});

// One pass of the play road, on the play's wire.
Status play_uri_inner(playback::PlaybackAreas& areas, const SharedState& state, const PlayUriRequest& request,
                      const playback_strategy::PlayRun& run);

}  // namespace corvane::commands
