#pragma once
// The absolute, canonical form of a path a scan is given, in the catalogue's storage form.

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace corvane::local::scanner {

// Canonicalises `path`. When that fails and the path cannot be examined either, fails with the
// engine's I/O error at the path; when it fails but the path can be examined, the path is
// taken as given.
Result<std::string> resolve_scan_absolute_path(const std::filesystem::path& path);

// The canonical form of an absolute path to a regular file that is not a symbolic link, its
// folder resolved once for the files of that folder that follow on this thread (resolving a
// whole path asks the file system about every part of it). None for anything else, which the
// caller resolves in full.
std::optional<std::string> resolve_regular_file_by_folder(const std::filesystem::path& path);

}  // namespace corvane::local::scanner
