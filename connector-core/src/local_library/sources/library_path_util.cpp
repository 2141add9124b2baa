#include "local_library/sources/library_path_util.hpp"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "common/network_volume.hpp"
#include "common/utf8.hpp"
#include "logging/logging.hpp"

namespace corvane::library_path_util {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::library_path_util";

// Length of the white-space character at the start of `text`, 0 when there is none.
std::size_t leading_space(std::string_view text) {
  if (text.empty()) return 0;
  const auto byte = static_cast<unsigned char>(text[0]);
  if (byte == ' ' || (byte >= 0x09 && byte <= 0x0d)) return 1;
  for (std::string_view space : {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9",
                                 "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"}) {
    if (text.starts_with(space)) return space.size();
  }
  if (text.size() >= 3 && byte == 0xe2 && static_cast<unsigned char>(text[1]) == 0x80 &&
      static_cast<unsigned char>(text[2]) >= 0x80 && static_cast<unsigned char>(text[2]) <= 0x8a) {
    return 3;
  }
  return 0;
}

std::size_t trailing_space(std::string_view text) {
  for (std::size_t width = 1; width <= 3 && width <= text.size(); ++width) {
    const std::string_view tail = text.substr(text.size() - width);
    if (leading_space(tail) == width) return width;
  }
  return 0;
}

std::string parent_text(std::string_view path) {
  const std::filesystem::path parent = std::filesystem::path(std::string(path)).parent_path();
  if (parent.empty() || parent == std::filesystem::path(std::string(path))) return {};
  return display_library_path(parent.native());
}

std::optional<std::string> real_path(std::string_view path) {
  char resolved[PATH_MAX];
  if (::realpath(std::string(path).c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  while (const std::size_t width = leading_space(text)) text.remove_prefix(width);
  while (const std::size_t width = trailing_space(text)) text.remove_suffix(width);
  return text;
}

std::string path_identity_key(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

std::string display_library_path(std::string_view path) { return utf8::to_valid_utf8(path); }

Result<std::string> resolve_library_path(std::string_view raw) {
  const std::string trimmed(trim_unicode_whitespace(raw));
  if (trimmed.empty()) return fail("empty library path");
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(trimmed, error);
  if (!error) return canonical.native();
  std::error_code dir_error;
  if (std::filesystem::is_directory(trimmed, dir_error)) return trimmed;
  return fail("Cannot access directory '" + trimmed + "': " + error.message() + " (os error " +
              std::to_string(error.value()) + ")");
}

bool path_is_same_or_under(std::string_view path, std::string_view root) {
  const std::string path_key = path_identity_key(path);
  const std::string root_key = path_identity_key(root);
  if (path_key.empty() || root_key.empty()) return false;
  if (path_key == root_key) return true;
  return path_key.size() > root_key.size() && path_key.starts_with(root_key) && path_key[root_key.size()] == '/';
}

bool real_path_is_inside(std::string_view path, std::string_view root) {
  const auto real_root = real_path(root);
  const auto real = real_path(path);
  if (!real_root || !real) return false;
  if (*real_root == "/") return true;
  return path_is_same_or_under(*real, *real_root);
}

namespace {

Result<std::vector<std::string>> resolve_and_dedupe(const std::vector<std::string>& raw) {
  std::vector<std::string> out;
  std::set<std::string> keys;
  for (const std::string& entry : raw) {
    if (trim_unicode_whitespace(entry).empty()) continue;
    auto resolved = resolve_library_path(entry);
    if (!resolved) return resolved.error();
    std::string display = display_library_path(*resolved);
    if (!keys.insert(path_identity_key(display)).second) continue;
    out.push_back(std::move(display));
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> resolve_library_paths(const std::vector<std::string>& raw) {
  auto resolved = resolve_and_dedupe(raw);
  if (!resolved) return resolved;
  std::sort(resolved->begin(), resolved->end());
  return resolved;
}

Result<std::vector<std::string>> normalize_submitted_source_paths(std::vector<std::string> raw) {
  auto resolved = resolve_and_dedupe(raw);
  if (!resolved) return resolved;
  if (auto parent = collapse_folder_of_folders(*resolved)) {
    CORVANE_LOG_WARN(kTarget, "[library] folder-of-folders collapse: {} sibling folders → single source {}",
                     resolved->size(), *parent);
    return std::vector<std::string>{*parent};
  }
  return collapse_to_topmost_ancestors(*resolved);
}

std::optional<std::string> collapse_folder_of_folders(const std::vector<std::string>& paths) {
  if (paths.size() < 21) return std::nullopt;
  std::optional<std::string> shared;
  for (const std::string& path : paths) {
    std::string parent = parent_text(path);
    if (parent.empty()) return std::nullopt;
    if (!shared) {
      shared = std::move(parent);
    } else if (*shared != parent) {
      return std::nullopt;
    }
  }
  return shared;
}

std::vector<std::string> collapse_to_topmost_ancestors(const std::vector<std::string>& paths) {
  std::vector<std::string> sorted = paths;
  std::stable_sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
    return path_identity_key(a) < path_identity_key(b);
  });
  std::vector<std::string> kept;
  for (std::string& entry : sorted) {
    const bool covered = std::any_of(kept.begin(), kept.end(),
                                     [&](const std::string& root) { return path_is_same_or_under(entry, root); });
    if (covered) continue;
    std::erase_if(kept, [&](const std::string& existing) { return path_is_same_or_under(existing, entry); });
    kept.push_back(std::move(entry));
  }
  return kept;
}

bool is_volume_list_root(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

Result<std::vector<VolumeEntry>> enumerate_volumes() { return enumerate_volumes_under(network_volume::volume_roots()); }

Result<std::vector<VolumeEntry>> enumerate_volumes_under(const std::vector<std::string>& roots) {
  std::vector<VolumeEntry> entries;
  for (const std::string& root : roots) {
    std::error_code error;
    if (!std::filesystem::is_directory(root, error)) continue;
    std::filesystem::directory_iterator it(root, error);
    if (error) {
      CORVANE_LOG_WARN(kTarget, "[library] skipping volume root {}: {}", root, error.message());
      continue;
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
      if (error) {
        CORVANE_LOG_WARN(kTarget, "[library] skipping volume entry: {}", error.message());
        break;
      }
      const std::string name = display_library_path(it->path().filename().native());
      if (name.starts_with('.')) continue;
      std::error_code type_error;
      const bool take = it->is_directory(type_error) || it->is_symlink(type_error);
      if (!take) continue;
      entries.push_back(VolumeEntry{name, display_library_path(it->path().native())});
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [](const VolumeEntry& a, const VolumeEntry& b) { return a.name < b.name; });
  CORVANE_LOG_INFO(kTarget, "[library] enumerated {} volume(s)", entries.size());
  return entries;
}

}  // namespace corvane::library_path_util
