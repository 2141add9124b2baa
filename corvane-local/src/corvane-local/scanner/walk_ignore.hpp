#pragma once
// Which paths the walk leaves out: hidden entries, desktop clutter, converter leftovers and
// anything that is not one of the walked audio formats.

#include <array>
#include <filesystem>
#include <string_view>

namespace corvane::local::scanner {

inline constexpr std::array<std::string_view, 10> WALK_AUDIO_EXTENSIONS = {
    "flac", "mp3", "aiff", "aif", "wav", "m4a", "ogg", "opus", "dsf", "dff"};

bool is_walk_ignored_path(const std::filesystem::path& path);
// The same answer for a path already known to have one of WALK_AUDIO_EXTENSIONS and to be no
// double-extension artefact, whose storage text is `path_text`: only the other rules are asked.
bool is_walk_ignored_audio_path(const std::filesystem::path& path, std::string_view path_text);

// A name carrying two audio extensions, as conversion tools leave behind ("track.flac.mp3").
bool is_double_extension_artifact(const std::filesystem::path& path);

}  // namespace corvane::local::scanner
