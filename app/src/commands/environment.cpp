#include "commands/environment.hpp"

#include <cstdlib>

#include "common/utf8.hpp"

namespace corvane::commands {

std::string resolve_environment() {
  const char* value = std::getenv("CORVANE_ENV");
  if (value == nullptr || !utf8::is_valid_utf8(value)) return "production";
  return value;
}

}  // namespace corvane::commands
