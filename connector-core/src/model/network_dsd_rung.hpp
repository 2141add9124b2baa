#pragma once
// The rungs by which a DSD file can reach a network renderer, and their persisted texts.

#include <optional>
#include <string_view>

namespace corvane::renderer_capabilities::network_dsd_ladder {

enum class NetworkDsdRung {
  // The DSD file itself, although the renderer does not advertise DSD.
  NativeUnadvertised,
  // DSD packed as DoP into a 24-bit LPCM WAV stream.
  DopWav,
  // DSD converted to PCM.
  PcmConverted,
};

// "native_unadvertised", "dop_wav" or "pcm_converted".
std::string_view rung_text(NetworkDsdRung rung);

// Exact, case-sensitive match against the three texts; any other text is no rung.
std::optional<NetworkDsdRung> rung_from_text(std::string_view text);

}  // namespace corvane::renderer_capabilities::network_dsd_ladder
