#pragma once
// LinkPlay-based renderers (LinkPlay and WiiM players) get AAC and M4A sources as LPCM WAV,
// on the local-file path and on the cloud-stream strategy ladder.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "audio/renderer_transcode.hpp"

namespace corvane::linkplay_aac {

// Lower-cased and compared whole with the AAC/M4A MIME types.
bool is_aac_m4a_mime(std::string_view mime);
// Lower-cased and cut at the first '?', at least four characters, ending ".m4a", ".aac" or
// ".mp4".
bool is_aac_m4a_path(std::string_view path);

// The transcode of the LPCM rung: AAC sources decoded to WAV; else by format id, MP3 (5, 7)
// as it is and everything else FLAC decoded to WAV.
std::optional<audio::RendererTranscode> lpcm_transcode_for_source(std::uint32_t format_id,
                                                                          std::string_view source);

// Keeps the LPCM rung within reach on a LinkPlay renderer's strategy ladder: first for an AAC
// stream (inserted when missing); otherwise moved up to second place when it stands lower.
// The strategy type belongs to the play road above this folder, which passes its LPCM value.
template <typename Strategy>
void ensure_lpcm_reachable(std::vector<Strategy>& ladder, Strategy lpcm_rung, bool is_aac) {
  const auto found = std::find(ladder.begin(), ladder.end(), lpcm_rung);
  if (is_aac) {
    if (found == ladder.end()) ladder.insert(ladder.begin(), lpcm_rung);
    else std::rotate(ladder.begin(), found, found + 1);
    return;
  }
  if (found != ladder.end() && found - ladder.begin() >= 2) std::rotate(ladder.begin() + 1, found, found + 1);
}

}  // namespace corvane::linkplay_aac
