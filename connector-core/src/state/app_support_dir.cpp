#include "state/app_support_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "common/fs.hpp"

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

constexpr const char* kAppFolder = "corvane";

// `variable`'s folder when it names an absolute path, else `under_home` in a known HOME.
std::optional<std::filesystem::path> xdg_base_dir(const char* variable, const char* under_home) {
  const char* configured = std::getenv(variable);
  if (configured != nullptr && *configured == '/') return std::filesystem::path(configured);
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::filesystem::path(home) / under_home;
}

}  // namespace

std::filesystem::path app_support_dir() {
  if (const char* configured = std::getenv("CORVANE_SUPPORT_DIR")) {
    const std::string_view trimmed = trim_white_space(configured);
    if (!trimmed.empty()) return std::filesystem::path(std::string(trimmed));
  }
  if (auto data = user_data_dir()) return *std::move(data);
  return std::filesystem::path(".") / ".local/share" / kAppFolder;
}

Status secure_app_support_dir() {
  const std::filesystem::path dir = app_support_dir();
  if (Status made = fs::create_private_dirs(dir); !made) return made;
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) {
    return Error("cannot read the mode of " + dir.string() + ": " + std::strerror(errno));
  }
  constexpr mode_t kGroupAndOthers = S_IRWXG | S_IRWXO;
  if ((info.st_mode & kGroupAndOthers) == 0) return {};
  if (::chmod(dir.c_str(), info.st_mode & S_IRWXU) != 0) {
    return Error("cannot make " + dir.string() + " private: " + std::strerror(errno));
  }
  return {};
}

std::optional<std::filesystem::path> user_data_dir() {
  auto base = xdg_base_dir("XDG_DATA_HOME", ".local/share");
  if (!base) return std::nullopt;
  return *base / kAppFolder;
}

std::optional<std::filesystem::path> user_log_dir() {
  auto base = xdg_base_dir("XDG_STATE_HOME", ".local/state");
  if (!base) return std::nullopt;
  return *base / kAppFolder / "logs";
}

std::filesystem::path app_cache_dir() {
  auto base = xdg_base_dir("XDG_CACHE_HOME", ".cache");
  return base.value_or(std::filesystem::path(".") / ".cache") / kAppFolder;
}

}  // namespace corvane::auth
