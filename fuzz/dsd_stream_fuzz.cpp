// DSF and DSDIFF as the proxy reads them for playback: the header parse, then the payload walk
// through DoP framing (a range of the WAV image) and the decimating filter.
#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/dop_encoder.hpp"
#include "audio/network_dsd_transcode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  dsd_demuxer::MemoryDsdReader reader(std::span<const std::uint8_t>(data, size));
  auto info = dsd_demuxer::parse_dsd_stream(reader);
  if (!info) return 0;
  if (auto image = dop_encoder::dop_wav_image(*info)) {
    const std::uint64_t first = image->total_bytes() / 3;
    (void)dop_encoder::write_dop_wav_range(reader, *info, *image, first, 70000,
                                           [](std::span<const std::uint8_t>) { return Status(); });
  }
  (void)network_dsd_transcode::decode_dsd_to_pcm(reader, *info, [](std::span<const float>) { return Status(); });
  return 0;
}
