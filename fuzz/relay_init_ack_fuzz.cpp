// The relay's acknowledgement test on any bytes: it never fails, and a text it takes as the
// acknowledgement of one init id is no acknowledgement of another.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "remote/relay_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool acknowledges = corvane::zelto_bridge::is_init_ack(text, "zelto_1");
  if (acknowledges && corvane::zelto_bridge::is_init_ack(text, "zelto_2")) std::abort();
  return 0;
}
