// The technical-information header readers: WAV fmt, AIFF COMM, FLAC STREAMINFO and the MPEG
// frame search with its Xing/Info/VBRI headers.
#include <cstddef>
#include <cstdint>

#include "memory_file.hpp"
#include "corvane-local/scanner/tags/technical.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::local::scanner::tags;
  const auto& path = corvane::fuzz::memory_file_with(data, size);
  (void)read_wav_fmt_technical(path);
  (void)read_aiff_comm_technical(path);
  (void)read_flac_streaminfo_technical(path);
  (void)read_mp3_first_frame_technical(path);
  return 0;
}
