// FLAC and AAC bodies on their way to WAV: the content sniff, the parameter resolution from
// codec parameters and an AudioSpecificConfig, and the whole conversion through the decoder.
#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/flac_wav_transcode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  const std::span<const std::uint8_t> input(data, size);
  const std::string_view format = flac_wav_transcode::sniff_source_format(input);
  if (size >= 7) {
    flac_wav_transcode::CodecParameters codec;
    codec.is_aac_codec = (data[0] & 1) != 0;
    if ((data[0] & 2) != 0) codec.sample_rate = static_cast<std::uint32_t>(data[1]) * 1000;
    if ((data[0] & 4) != 0) codec.channels = data[2];
    codec.extradata = input.subspan(3, 4);
    (void)flac_wav_transcode::resolve_aac_wav_params_before_decode(codec, (data[0] & 8) != 0 ? "m4a" : format);
  }
  audio::StringBodyWriter wav;
  (void)flac_wav_transcode::flac_bytes_to_wav(input, wav);
  return 0;
}
