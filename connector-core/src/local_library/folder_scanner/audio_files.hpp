#pragma once
// The file-level rules of the streaming folder scanner: which entries are skipped, which files
// are audio, which MIME type a local audio file is served with.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::folder_scanner {

bool is_audio_file(const std::filesystem::path& path);
std::string_view mime_for_path(const std::filesystem::path& path);
bool is_cover_image_path(const std::filesystem::path& path);
// A directory (links followed) whose name is one of the operating systems' bookkeeping folders.
bool is_skipped_directory(const std::filesystem::path& path, bool is_directory);
bool is_hidden_or_metadata_file(const std::filesystem::path& path);

// The file name's extension as the scanner reads it: the text after the last dot of a name
// that does not start with that dot; nothing for names without one.
std::optional<std::string> extension_of(const std::filesystem::path& path);
// The file name without its extension (a name starting with its only dot is kept whole).
std::optional<std::string> file_stem_lossy(const std::filesystem::path& path);
// The path as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_text(const std::filesystem::path& path);

}  // namespace corvane::folder_scanner
