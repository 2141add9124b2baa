// One request line of the service socket, as the server reads it: whatever the bytes, the
// answer is one line holding one JSON object, or no answer at all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "ipc_commands.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto state = corvane::state::new_state(corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
  const std::string line(reinterpret_cast<const char*>(data), size);
  if (!corvane::utf8::is_valid_utf8(line)) return 0;  // the server closes such a connection
  corvane::service_ipc::IpcContext context{state, nullptr, nullptr};
  auto reply = corvane::service_ipc::dispatch_ipc_command(corvane::service_ipc::trim_request(line), context);
  if (!reply) return 0;
  if (reply->find('\n') != std::string::npos) std::abort();
  const auto value = nlohmann::json::parse(*reply, nullptr, false);
  if (value.is_discarded() || !value.is_object()) std::abort();
  return 0;
}
