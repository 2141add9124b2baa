// ID3v2 tags (and ID3v1 trailers, FLAC heads) as the lenient per-frame reader takes them.
#include <cstddef>
#include <cstdint>

#include "memory_file.hpp"
#include "corvane-local/scanner/id3_lenient.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)corvane::local::scanner::id3_lenient::read_id3_tags_lenient(corvane::fuzz::memory_file_with(data, size));
  return 0;
}
