// A text from the relay: what is read as a transport command is exactly the command, the
// correlation id and the arguments the text holds, and only a transport command is read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "remote/relay_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto message = corvane::zelto_bridge::read_transport_command(text);
  if (!message) return 0;
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object() || value["type"] != "transport_command") std::abort();
  if (value["command"] != message->command || !message->correlation_id.is_string() ||
      value["correlation_id"] != message->correlation_id) {
    std::abort();
  }
  if (message->args != (value.contains("args") ? value["args"] : nlohmann::json::object())) std::abort();
  return 0;
}
