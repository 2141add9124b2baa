#pragma once
// The conversions the local stream proxy can apply to a stream for a network renderer, as the
// renderer's format route chooses them and the session carries them.

#include <cstdint>
#include <string_view>

namespace corvane::audio {

// In this order; one byte in a session.
enum class RendererTranscode : std::uint8_t {
  AiffToFlac = 0,
  FlacToWavLpcm = 1,
  AacToWavLpcm = 2,
  DsdToDopWav = 3,
  DsdToPcmFlac = 4,
};

// The variant's name ("AiffToFlac", ...).
std::string_view debug_text(RendererTranscode transcode);

}  // namespace corvane::audio
