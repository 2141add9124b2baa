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

// A name carrying two audio extensions, as conversion tools leave behind ("track.flac.mp3").
bool is_double_extension_artifact(const std::filesystem::path& path);

}  // namespace corvane::local::scanner
