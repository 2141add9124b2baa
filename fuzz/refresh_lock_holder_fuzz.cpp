// The text of "auth.refresh.lock", which the other program writes: a holder it names reads
// back the same from its own decimal form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/auth_refresh_lock.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const auto pid = corvane::auth::parse_refresh_lock_holder_pid(content);
  if (!pid) return 0;
  if (corvane::auth::parse_refresh_lock_holder_pid(std::to_string(*pid) + "\n") != pid) std::abort();
  // Whatever follows the first line never changes the holder.
  const std::string first_line(content.substr(0, content.find('\n')));
  if (corvane::auth::parse_refresh_lock_holder_pid(first_line + "\nx") != pid) std::abort();
  return 0;
}
