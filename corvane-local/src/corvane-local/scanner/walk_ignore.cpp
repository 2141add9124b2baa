#include "corvane-local/scanner/walk_ignore.hpp"

#include <algorithm>
#include <string>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "corvane-local/paths.hpp"
#include "corvane-local/scanner/format.hpp"

namespace corvane::local::scanner {
namespace {

constexpr std::array<std::string_view, 16> ARTEFACT_EXTENSIONS = {
    "flac", "mp3", "aiff", "aif", "wav", "m4a", "ogg", "opus",
    "dsf",  "dff", "wma",  "m4p", "asx", "alac", "aac", "dsd"};

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// Whether `name` holds `lead`, then `extension`, then one of `followers` (no text is built: the
// walk asks this for every file).
bool has_marked_extension(std::string_view name, char lead, std::string_view extension,
                          std::string_view followers) {
  for (std::size_t at = name.find(extension); at != std::string_view::npos; at = name.find(extension, at + 1)) {
    const std::size_t after = at + extension.size();
    if (at == 0 || name[at - 1] != lead || after >= name.size()) continue;
    if (followers.find(name[after]) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

bool is_double_extension_artifact(const std::filesystem::path& path) {
  const std::string raw_name = path.filename().native();
  if (raw_name.empty() || !utf8::is_valid_utf8(raw_name)) return false;
  const std::string name = ascii::lower(raw_name);
  int score = 0;
  for (std::string_view extension : ARTEFACT_EXTENSIONS) {
    if (name.size() > extension.size() && ends_with(name, extension) &&
        name[name.size() - extension.size() - 1] == '.') {
      ++score;
    }
    if (has_marked_extension(name, '.', extension, "._ ")) ++score;
    if (has_marked_extension(name, '_', extension, "._")) ++score;
  }
  return score >= 2;
}

namespace {

// The rules about the file's name and the folders above it.
bool ignored_by_name_or_folder(const std::filesystem::path& path, std::string_view text) {
  const std::string name = path.filename().native();
  const bool name_is_text = utf8::is_valid_utf8(name);
  if (name_is_text && name.size() > 1 && name.front() == '.') return true;
  const std::string lower_name = ascii::lower(name);
  if (lower_name == "desktop.ini" || lower_name == "thumbs.db" ||
      ends_with(lower_name, ".localized")) {
    return true;
  }
  // A backslash is an ordinary name byte here, so only "/"-separated forms mark these folders.
  return contains(text, "/.AppleDouble/") || contains(text, "/.DS_Store/");
}

}  // namespace

bool is_walk_ignored_audio_path(const std::filesystem::path& path, std::string_view path_text) {
  return ignored_by_name_or_folder(path, path_text);
}

bool is_walk_ignored_path(const std::filesystem::path& path) {
  if (ignored_by_name_or_folder(path, paths::storage_path_string(path))) return true;
  if (is_double_extension_artifact(path)) return true;
  const std::optional<std::string> extension = format::extension_text(path);
  if (!extension) return true;
  const std::string lower_extension = ascii::lower(*extension);
  return std::find(WALK_AUDIO_EXTENSIONS.begin(), WALK_AUDIO_EXTENSIONS.end(), lower_extension) ==
         WALK_AUDIO_EXTENSIONS.end();
}

}  // namespace corvane::local::scanner
