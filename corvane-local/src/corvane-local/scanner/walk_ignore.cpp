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

bool contains(std::string_view text, const std::string& needle) {
  return text.find(needle) != std::string_view::npos;
}

}  // namespace

bool is_double_extension_artifact(const std::filesystem::path& path) {
  const std::string raw_name = path.filename().native();
  if (raw_name.empty() || !utf8::is_valid_utf8(raw_name)) return false;
  const std::string name = ascii::lower(raw_name);
  int score = 0;
  for (std::string_view extension : ARTEFACT_EXTENSIONS) {
    const std::string dot = "." + std::string(extension);
    const std::string und = "_" + std::string(extension);
    if (ends_with(name, dot)) ++score;
    if (contains(name, dot + ".") || contains(name, dot + "_") || contains(name, dot + " ")) {
      ++score;
    }
    if (contains(name, und + ".") || contains(name, und + "_")) ++score;
  }
  return score >= 2;
}

bool is_walk_ignored_path(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  const bool name_is_text = utf8::is_valid_utf8(name);
  if (name_is_text && name.size() > 1 && name.front() == '.') return true;
  const std::string lower_name = ascii::lower(name);
  if (lower_name == "desktop.ini" || lower_name == "thumbs.db" ||
      ends_with(lower_name, ".localized")) {
    return true;
  }
  // A backslash is an ordinary name byte here, so only "/"-separated forms mark these folders.
  const std::string text = paths::storage_path_string(path);
  if (contains(text, "/.AppleDouble/") || contains(text, "/.DS_Store/")) return true;
  if (is_double_extension_artifact(path)) return true;
  const std::optional<std::string> extension = format::extension_text(path);
  if (!extension) return true;
  const std::string lower_extension = ascii::lower(*extension);
  return std::find(WALK_AUDIO_EXTENSIONS.begin(), WALK_AUDIO_EXTENSIONS.end(), lower_extension) ==
         WALK_AUDIO_EXTENSIONS.end();
}

}  // namespace corvane::local::scanner
