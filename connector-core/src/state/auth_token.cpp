#include "state/auth_token.hpp"

#include "common/ascii.hpp"
#include "common/fs.hpp"
#include "state/app_support_dir.hpp"

namespace corvane::tunnel {

std::optional<std::string> load_auth_token() {
  auto text = fs::read_file(auth::app_support_dir() / "auth_token", 64 * 1024);
  if (!text) return std::nullopt;
  const std::string_view trimmed = ascii::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace corvane::tunnel
