#pragma once
// The playback jail: a local file may be handed out for playback only when it lies under one
// of the library's folders or the catalogue lists it as a present file. Folders are compared
// on their canonical paths, whole component by component and case-sensitively; the root of
// the file system and the system's own folders never count as library folders, and a failed
// test refuses the file.

#include <filesystem>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::local_library::playback_jail {

// "/" and the top-level folders of the operating system (/etc, /usr, /proc, ...).
bool is_system_root(const std::filesystem::path& path);

// Whether the canonical `file` is one of the roots or lies under one (system roots skipped).
bool path_under_roots(const std::filesystem::path& file, const std::vector<std::filesystem::path>& roots);
// The configured sources' folders in canonical form; folders that do not resolve are left out.
std::vector<std::filesystem::path> canonical_source_roots();

// `file` is a canonical path. Under a root (system roots skipped): yes. Otherwise the answer
// of the catalogue test on the engine of `core`.
Result<bool> file_allowed_for_library_playback(local_core_adapter::LocalCoreHandle& core,
                                               const std::filesystem::path& file,
                                               const std::vector<std::filesystem::path>& roots);
// A 'present' files row whose key or absolute path is the file's, in the catalogue of `core`.
Result<bool> file_present_in_library_catalog(local_core_adapter::LocalCoreHandle& core,
                                             const std::filesystem::path& file);

}  // namespace corvane::local_library::playback_jail
