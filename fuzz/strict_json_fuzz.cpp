// The strict JSON reader on any bytes: it may refuse a document only with its own error text,
// and a document it accepts is one the plain reader accepts too, read to the same value, and
// read back the same once written out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto parsed = corvane::json::parse_strict(text);
  auto ordered = corvane::json::parse_strict_ordered(text);
  if (parsed.ok() != ordered.ok()) std::abort();
  if (!parsed.ok()) {
    if (parsed.error().message.rfind("invalid JSON: ", 0) != 0) std::abort();
    return 0;
  }
  const nlohmann::json plain = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (plain.is_discarded() || plain != *parsed) std::abort();
  auto again = corvane::json::parse_strict(parsed->dump());
  if (!again.ok() || *again != *parsed) std::abort();
  return 0;
}
