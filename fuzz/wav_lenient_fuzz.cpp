// WAV files as the lenient WAV reader walks them: RIFF chunks, LIST/INFO items and embedded ID3
// chunks handed to the audio-tag reader in a wrapper of their own.
#include <cstddef>
#include <cstdint>

#include "memory_file.hpp"
#include "corvane-local/scanner/tags/wav_lenient.hpp"
#include "corvane-local/scanner/warn_session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::local::scanner::warn_session::WarnSession warnings;
  (void)corvane::local::scanner::tags::read_wav_tags_lenient(corvane::fuzz::memory_file_with(data, size),
                                                             warnings);
  return 0;
}
