#include "renderers/capabilities/linkplay_aac.hpp"

#include <array>
#include <string>

#include "common/ascii.hpp"

namespace corvane::linkplay_aac {
namespace {


constexpr std::array<std::string_view, 7> kAacMimes = {"audio/mp4",   "audio/x-m4a",     "audio/m4a",
                                                        "audio/aac",   "audio/x-aac",     "audio/mp4a-latm",
                                                        "audio/vnd.dlna.adts"};

}  // namespace

bool is_aac_m4a_mime(std::string_view mime) {
  const auto lowered = ascii::lower(mime);
  return std::find(kAacMimes.begin(), kAacMimes.end(), lowered) != kAacMimes.end();
}

bool is_aac_m4a_path(std::string_view path) {
  const auto lowered = ascii::lower(path.substr(0, path.find('?')));
  if (lowered.size() < 4) return false;
  return lowered.ends_with(".m4a") || lowered.ends_with(".aac") || lowered.ends_with(".mp4");
}

std::optional<audio::RendererTranscode> lpcm_transcode_for_source(std::uint32_t format_id,
                                                                          std::string_view source) {
  if (is_aac_m4a_path(source)) return audio::RendererTranscode::AacToWavLpcm;
  if (format_id == 5 || format_id == 7) return std::nullopt;
  return audio::RendererTranscode::FlacToWavLpcm;
}

}  // namespace corvane::linkplay_aac
