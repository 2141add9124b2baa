#pragma once
// The programs' own sources, for the tests that read the code itself (the statics it keeps, the
// threads it detaches): the files below every program's source folder, named as those tests
// list them. CORVANE_SOURCE_ROOT is given to each such test by the build.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace corvane::product_sources {

inline const std::filesystem::path kSourceRoot = CORVANE_SOURCE_ROOT;

// Calls `visit` with every regular file below the programs' source folders.
inline void for_each_file(const std::function<void(const std::filesystem::path&)>& visit) {
  constexpr std::string_view kFolders[] = {"common/src",         "platform/src", "corvane-local/src",
                                           "connector-core/src", "app/src",      "service/src"};
  for (std::string_view folder : kFolders) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(kSourceRoot / folder)) {
      if (entry.is_regular_file()) visit(entry.path());
    }
  }
}

// A file's name in the tests' lists: its path below the source root.
inline std::string relative_name(const std::filesystem::path& path) {
  return std::filesystem::relative(path, kSourceRoot).generic_string();
}

}  // namespace corvane::product_sources
