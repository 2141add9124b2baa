// SSDP datagrams and unicast probe answers as they arrive from the LAN.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "upnp/ssdp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  for (const char* name : {"LOCATION", "USN", "ST", "NT", "NTS", "SERVER", ""}) {
    const auto value = corvane::upnp::extract_header(message, name);
    if (value && !value->empty() && (value->data() < message.data() || value->data() + value->size() > message.data() + message.size())) {
      __builtin_trap();
    }
  }
  return 0;
}
