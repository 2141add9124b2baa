// DIDL-Lite metadata as the web view hands it to set_uri, raw or escaped once: either refused
// or written out again escaped, never passed through as it came.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transport/transport_info_commands.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto escaped = corvane::commands::escaped_didl_metadata(text);
  // What goes into the SOAP body can never open or close an element there.
  if (escaped && escaped->find('<') != std::string::npos) std::abort();
  return 0;
}
