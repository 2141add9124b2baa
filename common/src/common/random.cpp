#include "common/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <uuid/uuid.h>

namespace corvane::random {

Status fill_secure(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("random source unavailable: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

std::array<std::uint8_t, 16> uuid_v4_bytes() {
  uuid_t raw;
  uuid_generate_random(raw);
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), raw, bytes.size());
  return bytes;
}

std::string uuid_v4_text() {
  uuid_t raw;
  uuid_generate_random(raw);
  char text[37];
  uuid_unparse_lower(raw, text);
  return text;
}

}  // namespace corvane::random
