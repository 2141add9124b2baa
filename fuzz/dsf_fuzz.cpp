// DSF files: the DSD and fmt chunks and the ID3v2 tag at the metadata offset.
#include <cstddef>
#include <cstdint>

#include "memory_file.hpp"
#include "corvane-local/scanner/dsd_metadata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)corvane::local::scanner::dsd_metadata::read_dsdiff_metadata(corvane::fuzz::memory_file_with(data, size));
  return 0;
}
