#pragma once
// How the engine stores and compares file paths. Paths on this platform are case-sensitive
// and any byte but "/" and NUL may be part of a name, so the storage form is the path's text
// as it is (no trimming, no separator rewriting) and the key only drops trailing slashes: two
// paths that differ in letter case, blanks or backslashes are two different files.

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::local::paths {

// The key by which the catalogue compares paths: the storage form without trailing slashes.
std::string canonical_path_key(std::string_view path);

// The storage form of an operating-system path (bytes decoded as UTF-8, invalid sequences
// replaced by U+FFFD).
std::string storage_path_string(const std::filesystem::path& path);

// The storage form of a path given as text.
std::string storage_path_string_from_lossy(std::string_view path);

// The key of the folder holding the path of `key`; a key without a parent comes back as is.
std::string parent_canonical_key(std::string_view key);

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace corvane::local::paths
