// The service's refresh heartbeat, which the other program writes: a time read back from its
// own decimal form is the same time, and only a time read is ever fresh.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/auth_refresh_heartbeat.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::auth::auth_refresh_owner;
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const auto seconds = parse_heartbeat_seconds(content);
  if (!seconds) {
    if (heartbeat_text_is_fresh(content, 1'700'000'000)) std::abort();
    return 0;
  }
  if (parse_heartbeat_seconds(std::to_string(*seconds) + "\n") != seconds) std::abort();
  // Fresh from its own second for 31 seconds; never ahead of the clock.
  if (!heartbeat_text_is_fresh(content, *seconds)) std::abort();
  if (*seconds > 0 && heartbeat_text_is_fresh(content, *seconds - 1)) std::abort();
  if (*seconds <= UINT64_MAX - kHeartbeatFreshSeconds && heartbeat_text_is_fresh(content, *seconds + kHeartbeatFreshSeconds)) {
    std::abort();
  }
  return 0;
}
