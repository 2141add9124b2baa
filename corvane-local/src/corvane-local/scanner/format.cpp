#include "corvane-local/scanner/format.hpp"

#include "common/ascii.hpp"

namespace corvane::local::scanner::format {

std::string normalize_scan_extension(std::string_view extension) {
  std::string lower = ascii::lower(extension);
  if (lower == "aif" || lower == "aifc") return "aiff";
  return lower;
}

std::optional<std::string> extension_text(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return std::nullopt;
  std::string extension = name.substr(dot + 1);
  if (!is_valid_utf8(extension)) return std::nullopt;
  return extension;
}

std::optional<std::string> normalized_extension(const std::filesystem::path& path) {
  auto extension = extension_text(path);
  if (!extension) return std::nullopt;
  return normalize_scan_extension(*extension);
}

}  // namespace corvane::local::scanner::format
