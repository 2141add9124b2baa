#include "platform/user_dirs.hpp"

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "common/ascii.hpp"

namespace corvane::platform::user_dirs {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> user_dirs_file() {
  if (const auto config = absolute_env("XDG_CONFIG_HOME")) return *config / "user-dirs.dirs";
  if (const auto home = absolute_env("HOME")) return *home / ".config" / "user-dirs.dirs";
  return std::nullopt;
}

// `"$HOME/Desktop"` or `"/abs/path"`, as the file writes them.
std::optional<std::filesystem::path> folder_of(std::string_view quoted) {
  quoted = ascii::trim(quoted);
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  std::string_view value = quoted.substr(1, quoted.size() - 2);
  std::string expanded;
  if (value.starts_with("$HOME")) {
    const auto home = absolute_env("HOME");
    if (!home) return std::nullopt;
    expanded = home->string();
    value.remove_prefix(5);
  }
  expanded += value;
  if (expanded.empty() || expanded.front() != '/') return std::nullopt;
  return std::filesystem::path(expanded);
}

}  // namespace

std::optional<std::filesystem::path> desktop_dir() {
  const std::optional<std::filesystem::path> file = user_dirs_file();
  if (!file) return std::nullopt;
  std::ifstream in(*file);
  std::optional<std::filesystem::path> found;
  for (std::string line; std::getline(in, line);) {
    const std::string_view text = ascii::trim(line);
    if (!text.starts_with("XDG_DESKTOP_DIR=")) continue;
    found = folder_of(text.substr(16));
  }
  return found;
}

}  // namespace corvane::platform::user_dirs
