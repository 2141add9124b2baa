#include "audio/renderer_transcode.hpp"

namespace corvane::audio {

std::string_view debug_text(RendererTranscode transcode) {
  switch (transcode) {
    case RendererTranscode::AiffToFlac: return "AiffToFlac";
    case RendererTranscode::FlacToWavLpcm: return "FlacToWavLpcm";
    case RendererTranscode::AacToWavLpcm: return "AacToWavLpcm";
    case RendererTranscode::DsdToDopWav: return "DsdToDopWav";
    case RendererTranscode::DsdToPcmFlac: return "DsdToPcmFlac";
  }
  return "AiffToFlac";
}

}  // namespace corvane::audio
