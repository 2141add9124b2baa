#pragma once
// File-name extensions as the scan compares them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/utf8.hpp"

namespace corvane::local::scanner::format {

// ASCII lower case; "aif" and "aifc" become "aiff".
std::string normalize_scan_extension(std::string_view extension);

// The text after the last dot of the file name; nothing when the name has no dot (a name whose
// only dot is its first character included) or the extension is not valid UTF-8.
std::optional<std::string> extension_text(const std::filesystem::path& path);

// The normalised extension of the path, or nothing as for extension_text.
std::optional<std::string> normalized_extension(const std::filesystem::path& path);

using utf8::is_valid_utf8;

}  // namespace corvane::local::scanner::format
