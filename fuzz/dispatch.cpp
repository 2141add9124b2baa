// corvane-fuzz runs the fuzz target that CORVANE_FUZZ_TARGET names (for example
// CORVANE_FUZZ_TARGET=ssdp_header_fuzz): libFuzzer, or the replay main where libFuzzer is
// missing, asks it here before the first input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "targets.hpp"

namespace {

int (*chosen)(const std::uint8_t*, std::size_t) = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* wanted = std::getenv("CORVANE_FUZZ_TARGET");
  for (const auto& target : corvane::fuzz::targets()) {
    if (wanted != nullptr && target.name == wanted) {
      chosen = target.run;
      return 0;
    }
  }
  std::fprintf(stderr, "corvane-fuzz: CORVANE_FUZZ_TARGET must name one of:\n");
  for (const auto& target : corvane::fuzz::targets()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(target.name.size()), target.name.data());
  }
  std::exit(2);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return chosen(data, size); }
