// The refused-fingerprint file's loader on any bytes: the set written out reads back as itself
// when its entries are UTF-8, and never as a larger set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "auth/refused_fps_text.hpp"
#include "common/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto set = corvane::auth::parse_refused_fps(text);
  bool all_utf8 = true;
  for (const auto& fp : set) all_utf8 = all_utf8 && corvane::utf8::is_valid_utf8(fp);
  const auto again = corvane::auth::parse_refused_fps(corvane::auth::refused_fps_text(set));
  if (all_utf8 && again != set) std::abort();
  if (again.size() > set.size()) std::abort();
  return 0;
}
