#pragma once
// The absolute, canonical form of a path a scan is given, in the catalogue's storage form.

#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace corvane::local::scanner {

// Canonicalises `path`. When that fails and the path cannot be examined either, fails with the
// engine's I/O error at the path; when it fails but the path can be examined, the path is
// taken as given.
Result<std::string> resolve_scan_absolute_path(const std::filesystem::path& path);

}  // namespace corvane::local::scanner
