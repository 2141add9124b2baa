#pragma once
// What a renderer's maker, model and name say about how it behaves, matched once from those
// strings once at discovery (device_profile_table) and read as flags afterwards.

#include <cstdint>

namespace corvane::device_profile {

enum class DeviceFlag : std::uint64_t {
  uses_stop_for_pause = 1ULL << 0,
  is_kef_w2_platform = 1ULL << 1,
  is_sonos = 1ULL << 2,
  is_denon_heos = 1ULL << 3,
  wants_plain_protocol_info = 1ULL << 4,
  is_linkplay_technology = 1ULL << 5,
  breaks_on_play_soap = 1ULL << 6,
  breaks_on_stop_before_set = 1ULL << 7,
  is_quentra = 1ULL << 8,
  is_linn = 1ULL << 9,
  is_auralic = 1ULL << 10,
  is_volumio = 1ULL << 11,
  proxy_for_wiim = 1ULL << 12,
  proxy_for_quentra_bridge = 1ULL << 13,
  proxy_for_sonos = 1ULL << 14,
  proxy_for_heos = 1ULL << 15,
  proxy_for_dione = 1ULL << 16,
  proxy_for_weiss = 1ULL << 17,
  // The renderers known to reject streams (stream_rejected_devices), and the ones known to
  // lag or to load slowly.
  rejects_streams = 1ULL << 18,
  lags_timer_position = 1ULL << 19,
  loads_in_transitioning = 1ULL << 20,
  // LinkPlay modules and WiiM players, whose AAC files go out as LPCM WAV.
  wants_linkplay_aac_transcode = 1ULL << 21,
  // The maker's players and their streaming module, stopped before a local file's new URI when
  // they are busy, and again before one retry of a refused SetAVTransportURI.
  needs_stop_before_set_uri = 1ULL << 22,
  // Rygel and GStreamer renderers, told by their model.
  is_gstreamer_renderer = 1ULL << 23,
  // Our own renderers, which load a new URI slowly and are given longer to settle in a group.
  loads_new_uri_slowly = 1ULL << 24,
  // Renderers that refuse a stream announced with DLNA profile flags: LinkPlay modules and the
  // Denon Home speakers.
  refuses_dlna_flagged_streams = 1ULL << 25,
  // The maker's manufacturer string exactly, ignoring ASCII case ("Linkplay Technology Inc.").
  names_linkplay_technology = 1ULL << 26,
  // Renderers whose volume cannot be read over UPnP.
  skips_volume_poll = 1ULL << 27,
  // Ids of the families whose position is kept by a timer instead of GetTransportInfo polls
  // ("bluesound-…", "raat-…", in any case).
  timer_polled_by_id = 1ULL << 28,
  // How the record was found, as its id tells: SOOD ("raat-…") or the BluOS HTTP probe
  // ("bluesound-…"), both as written.
  found_by_sood = 1ULL << 29,
  found_by_bluos_http = 1ULL << 30,
  // Renderers that take native DSD without saying so (besides the AURALiC family, is_auralic).
  takes_unadvertised_native_dsd = 1ULL << 31,
  // The position-lag and stream-rejecting devices told by maker and model alone, with no model
  // number (what the boundary watch knows of a device).
  lags_timer_position_by_model = 1ULL << 32,
  rejects_streams_by_model = 1ULL << 33,
  // Maker, model or name say Roon Ready ("roon"), or the maker or name say Eversolo: discovery
  // probes such a device for RAAT.
  names_roon_ready = 1ULL << 34,
  // The name, or the model, carries the token of the maker's network streamer, the model
  // without volume control.
  fixed_volume_streamer_by_name = 1ULL << 35,
  fixed_volume_streamer_by_model = 1ULL << 36,
};

struct DeviceProfile {
  std::uint64_t flags = 0;
  // A fingerprint of the strings the flags were matched from; zero until matched. A record whose
  // strings changed since is matched again instead of answering from stale flags.
  std::uint64_t matched_from = 0;
  // The stream-rejecting device fixture the strings match (the name standing in the model
  // number's place), as 1 + its index in stream_rejected_fixtures(); 0 for none.
  std::uint8_t stream_rejected_fixture = 0;
  // The same fixture matched from the name alone (standing in the model number's place), as the
  // resume-seek beacon names it.
  std::uint8_t stream_rejected_fixture_by_name = 0;

  bool has(DeviceFlag flag) const { return (flags & static_cast<std::uint64_t>(flag)) != 0; }
  bool operator==(const DeviceProfile&) const = default;
};

}  // namespace corvane::device_profile
