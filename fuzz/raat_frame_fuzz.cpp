// RAAT reply frames from an endpoint: the body rule, then the JSON value search.
#include <cstddef>
#include <cstdint>
#include <span>

#include <nlohmann/json.hpp>

#include "renderers/raat/raat_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> frame(data, size);
  const auto body = corvane::raat::frame_body(frame);
  if (body.size() > size) __builtin_trap();
  const auto parsed = nlohmann::json::parse(body, nullptr, false, true);
  if (!parsed.is_discarded()) (void)corvane::raat::find_value_field(parsed);
  return 0;
}
