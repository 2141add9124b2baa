#include "local_library/folder_scanner/audio_files.hpp"

#include <array>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "lib/icu/unicode_text.hpp"
#include "logging/logging.hpp"

namespace corvane::folder_scanner {
namespace {

constexpr std::string_view kAudioFilesTarget = "corvane_connector_core::scanner";

constexpr std::array<std::string_view, 10> kAudioExtensions = {"mp3", "aif", "wav",  "m4a", "ogg",
                                                                "dsf", "dff", "flac", "aiff", "opus"};
// Wider than the supported list: a second audio-looking extension marks a download or copy
// artefact whatever the outer one is.
constexpr std::array<std::string_view, 16> kDoubleExtensions = {"flac", "mp3", "aiff", "aif", "wav",  "m4a",
                                                                "ogg",  "opus", "dsf", "dff", "wma",  "m4p",
                                                                "asx",  "alac", "aac", "dsd"};
constexpr std::array<std::string_view, 9> kSkippedDirectories = {
    "__MACOSX",      ".Trashes", ".fseventsd", ".AppleDouble", "$RECYCLE.BIN", ".Spotlight-V100", ".TemporaryItems",
    ".DocumentRevisions-V100", "System Volume Information"};
constexpr std::array<std::string_view, 4> kMetadataNames = {"desktop.ini", ".localized", ".DS_Store", "Thumbs.db"};

struct MimeEntry {
  std::string_view extension;
  std::string_view mime;
};
constexpr std::array<MimeEntry, 12> kMimeTypes = {{{"mp3", "audio/mpeg"},
                                                   {"aac", "audio/mp4"},
                                                   {"m4a", "audio/mp4"},
                                                   {"alac", "audio/mp4"},
                                                   {"wav", "audio/wav"},
                                                   {"aif", "audio/aiff"},
                                                   {"aiff", "audio/aiff"},
                                                   {"flac", "audio/flac"},
                                                   {"dsf", "application/x-dsf"},
                                                   {"dff", "application/x-dff"},
                                                   {"ogg", "audio/ogg"},
                                                   {"wma", "audio/x-ms-wma"}}};

std::optional<std::string> file_name_text(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

bool contains_followed_by(std::string_view name, std::string_view needle, std::string_view followers) {
  for (std::size_t at = name.find(needle); at != std::string_view::npos; at = name.find(needle, at + 1)) {
    const std::size_t next = at + needle.size();
    if (next < name.size() && followers.find(name[next]) != std::string_view::npos) return true;
  }
  return false;
}

int double_extension_score(std::string_view lower_name) {
  int total = 0;
  for (std::string_view extension : kDoubleExtensions) {
    const std::string dotted = "." + std::string(extension);
    if (lower_name.ends_with(dotted)) ++total;
    if (contains_followed_by(lower_name, dotted, "._ ")) ++total;
    if (contains_followed_by(lower_name, "_" + std::string(extension), "._")) ++total;
  }
  return total;
}

}  // namespace

std::optional<std::string> extension_of(const std::filesystem::path& path) {
  const auto name = file_name_text(path);
  if (!name) return std::nullopt;
  const std::size_t dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

std::optional<std::string> file_stem_lossy(const std::filesystem::path& path) {
  const auto name = file_name_text(path);
  if (!name) return std::nullopt;
  const std::size_t dot = name->rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? *name : name->substr(0, dot);
  return utf8::to_valid_utf8(stem);
}

std::string lossy_text(const std::filesystem::path& path) { return utf8::to_valid_utf8(path.native()); }

bool is_audio_file(const std::filesystem::path& path) {
  if (const auto name = file_name_text(path); name && utf8::is_valid_utf8(*name)) {
    if (double_extension_score(ascii::lower(*name)) > 1) {
      CORVANE_LOG_DEBUG(kAudioFilesTarget, "[Scanner] skip double-extension artefact: {}", lossy_text(path));
      return false;
    }
  }
  const auto extension = extension_of(path);
  if (!extension || !utf8::is_valid_utf8(*extension)) return false;
  const std::string lower = ascii::lower(*extension);
  for (std::string_view supported : kAudioExtensions) {
    if (lower == supported) return true;
  }
  CORVANE_LOG_DEBUG(kAudioFilesTarget, "[Scanner] skip unsupported extension .{}: {}", lower, lossy_text(path));
  return false;
}

std::string_view mime_for_path(const std::filesystem::path& path) {
  const auto extension = extension_of(path);
  if (!extension || !utf8::is_valid_utf8(*extension)) return "application/octet-stream";
  const std::string lower = icu::to_lower(*extension);
  for (const MimeEntry& entry : kMimeTypes) {
    if (lower == entry.extension) return entry.mime;
  }
  return "application/octet-stream";
}

bool is_cover_image_path(const std::filesystem::path& path) {
  const auto extension = extension_of(path);
  if (!extension || !utf8::is_valid_utf8(*extension)) return false;
  const std::string lower = ascii::lower(*extension);
  return lower == "jpg" || lower == "png" || lower == "jpeg" || lower == "webp";
}

bool is_skipped_directory(const std::filesystem::path& path, bool is_directory) {
  if (!is_directory) return false;
  const auto name = file_name_text(path);
  if (!name || !utf8::is_valid_utf8(*name)) return false;
  for (std::string_view skipped : kSkippedDirectories) {
    if (*name == skipped) return true;
  }
  return false;
}

bool is_hidden_or_metadata_file(const std::filesystem::path& path) {
  const auto name = file_name_text(path);
  if (!name || !utf8::is_valid_utf8(*name)) return true;
  if (name->size() >= 2 && name->starts_with("._")) return true;
  for (std::string_view metadata : kMetadataNames) {
    if (*name == metadata) return true;
  }
  return false;
}

}  // namespace corvane::folder_scanner
