#include "state/auth_token.hpp"

#include <fstream>
#include <sstream>

#include "common/ascii.hpp"
#include "state/app_support_dir.hpp"

namespace corvane::tunnel {

std::optional<std::string> load_auth_token() {
  std::ifstream file(auth::app_support_dir() / "auth_token", std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream content;
  content << file.rdbuf();
  if (file.bad()) return std::nullopt;
  std::string token(ascii::trim(content.str()));
  if (token.empty()) return std::nullopt;
  return token;
}

}  // namespace corvane::tunnel
