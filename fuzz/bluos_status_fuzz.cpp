// BluOS /Status and /SyncStatus documents from a player on port 11000.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "renderers/bluos/bluos_play.hpp"
#include "renderers/bluos/bluos_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  const auto status = corvane::bluesound::parse_status(document);
  if (status.volume && *status.volume > 100) __builtin_trap();
  (void)corvane::bluesound::parse_identity(document);
  (void)corvane::bluesound::looks_like_bluos(document);
  (void)corvane::bluesound::summarize_status_xml(document);
  (void)corvane::bluesound::sanitize_url_for_log(document);
  return 0;
}
