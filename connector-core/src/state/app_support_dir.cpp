#include "state/app_support_dir.hpp"

#include <cstdlib>
#include <string_view>

namespace corvane::auth {
namespace {

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Trims white space; besides ASCII space characters, the UTF-8 encoded no-break and other
// Unicode spaces that commonly arrive from pasted text.
std::string_view trim_white_space(std::string_view text) {
  static constexpr std::string_view kUnicodeSpaces[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
      "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (bool changed = true; changed && !text.empty();) {
    changed = false;
    if (is_ascii_space(text.front())) {
      text.remove_prefix(1);
      changed = true;
    } else if (is_ascii_space(text.back())) {
      text.remove_suffix(1);
      changed = true;
    } else {
      for (std::string_view space : kUnicodeSpaces) {
        if (text.starts_with(space)) {
          text.remove_prefix(space.size());
          changed = true;
        } else if (text.ends_with(space)) {
          text.remove_suffix(space.size());
          changed = true;
        }
      }
    }
  }
  return text;
}

}  // namespace

std::filesystem::path home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return ".";
  return home;
}

std::filesystem::path app_support_dir() {
  if (const char* configured = std::getenv("CORVANE_SUPPORT_DIR")) {
    const std::string_view trimmed = trim_white_space(configured);
    if (!trimmed.empty()) return std::filesystem::path(std::string(trimmed));
  }
  return home_dir() / "Library" / "Application Support" / "Corvane";
}

}  // namespace corvane::auth
