#include "corvane-local/paths.hpp"

#include <cstdint>

#include "common/utf8.hpp"

namespace corvane::local::paths {
namespace {

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) { return utf8::to_valid_utf8(bytes); }

std::string canonical_path_key(std::string_view path) {
  return std::string(without_trailing_slashes(path));
}

std::string storage_path_string(const std::filesystem::path& path) {
  return storage_path_string_from_lossy(utf8_lossy(path.native()));
}

std::string storage_path_string_from_lossy(std::string_view path) { return std::string(path); }

std::string parent_canonical_key(std::string_view key) {
  const std::string_view trimmed = without_trailing_slashes(key);
  if (trimmed.empty()) return {};
  const std::filesystem::path parent = std::filesystem::path(std::string(trimmed)).parent_path();
  const std::string parent_text = parent.native();
  if (!parent_text.empty() && parent_text != ".") return utf8_lossy(parent_text);
  return std::string(trimmed);
}

}  // namespace corvane::local::paths
