// What a peer says about itself (GET /instance, the socket's "instance") and the hand-off
// record the other program writes: accepted values are within their ranges, and a record
// read back from its own writing is the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service_control/instance_liveness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::instance_liveness;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (const auto identity = parse_instance_json(text); identity && identity->pid == 0) std::abort();
  if (const auto record = parse_handoff_record(text)) {
    const auto again = parse_handoff_record(handoff_record_json(*record));
    if (!again || !(*again == *record)) std::abort();
  }
  return 0;
}
