#pragma once
// The library's folders (the sources the user added) as roots a cover file must lie inside:
// a picture beside the music may be a link, and only one that resolves into a library folder
// is read.

#include <filesystem>
#include <vector>

#include "common/result.hpp"

namespace corvane::local {
class LocalLibrary;
}

namespace corvane::local::artwork::source_roots {

// The paths of the engine's folders, as stored.
Result<std::vector<std::filesystem::path>> library_folder_paths(const LocalLibrary& engine);

// Whether `file`, with every link resolved, is one of the roots (links resolved too) or lies
// under one, compared whole component by component. A root that does not resolve holds nothing.
bool resolves_inside(const std::filesystem::path& file, const std::vector<std::filesystem::path>& roots);

}  // namespace corvane::local::artwork::source_roots
