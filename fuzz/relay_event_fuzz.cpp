// A relay-event request line: what is taken as an event makes an event line that reads back as
// exactly that event and payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc/event_subscribers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  const auto relay = corvane::ipc::parse_relay_event(line);
  if (!relay) return 0;
  const std::string event_line = corvane::ipc::event_line(relay->event, relay->payload_json);
  if (event_line.empty() || event_line.back() != '\n' || event_line.find('\n') != event_line.size() - 1) std::abort();
  const auto value = nlohmann::json::parse(event_line, nullptr, false);
  if (value.is_discarded() || value["event"] != relay->event) std::abort();
  if (value["payload"] != nlohmann::json::parse(relay->payload_json)) std::abort();
  return 0;
}
