// AIFF and AIFC as the proxy reads them: the PCM layout, the WAV rewrap of the whole image,
// and the conversion to FLAC (which reads the samples the layout points at).
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "audio/aiff_browser.hpp"
#include "memory_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  const auto& path = fuzz::memory_file_with(data, size);
  auto layout = aiff_browser::parse_aiff_pcm_layout(path);
  if (!layout || layout->coding == aiff_browser::AiffSampleCoding::Compressed) return 0;
  if (auto image = aiff_browser::rewrap_image(*layout, size)) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    (void)aiff_browser::write_rewrap_range(fd, *image, 1, image->total_bytes(),
                                           [](std::span<const std::uint8_t>) { return Status(); });
    ::close(fd);
  }
  audio::StringBodyWriter flac;
  (void)aiff_browser::aiff_to_flac(path, flac);
  return 0;
}
