// DSDIFF files: the FRM8 form with its PROP/SND properties, DIIN texts and sound data size.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "memory_file.hpp"
#include "corvane-local/scanner/dsd_metadata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Every input is a DSDIFF form, so the fuzzer spends its time past the magic.
  std::vector<std::uint8_t> file{'F', 'R', 'M', '8'};
  file.insert(file.end(), data, data + size);
  (void)corvane::local::scanner::dsd_metadata::read_dsdiff_metadata(
      corvane::fuzz::memory_file_with(file.data(), file.size()));
  return 0;
}
