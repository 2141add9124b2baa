// What the guidance probes read from the outside: device descriptions searched for control
// URLs, the backend's match documents, and the KEF speakers' volume replies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "renderers/guided_probes.hpp"
#include "renderers/intelligence.hpp"
#include "renderers/kef/kef_w2_native.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto avt = corvane::intelligence::extract_avt_url_from_xml(text, "10.0.0.1", 1400)) {
    if (avt->size() > text.size() + 32) __builtin_trap();
  }
  (void)corvane::intelligence::extract_openhome_url_from_xml(text, "10.0.0.1", 1400);
  const auto document = nlohmann::json::parse(text, nullptr, false);
  if (!document.is_discarded()) {
    (void)corvane::intelligence::guidance_from_document(document);
    if (const auto volume = corvane::kef_w2_volume::parse_i32_value(document, "player:volume")) {
      if (*volume > 100) __builtin_trap();
    }
  }
  return 0;
}
