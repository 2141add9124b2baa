#pragma once
// The directory walk of the streaming folder scanner: depth first, each directory offered before
// its contents, entries in the order the file system lists them, symbolic links followed (the
// root too). A link back into one of its own ancestors and a dangling link are errors, not
// entries; entries the prune test rejects are neither offered nor, for directories, entered.

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace corvane::folder_scanner {

struct WalkItem {
  std::filesystem::path path;
  bool is_error = false;
  // Entries: the type after links are followed.
  bool is_directory = false;
  bool is_regular_file = false;
  // Errors: the path the error names (none for some), the I/O error, and its display text.
  std::optional<std::filesystem::path> error_path;
  std::optional<std::error_code> io_error;
  std::string error_text;
};

// Whether a failed lookup or listing says only that there is nothing there to list: the entry
// went under the walk, is a dangling link or a link loop, or is denied to this user.
bool is_nothing_to_list(int error_number);

// An error after which a list of the files the walk found may miss files that are there (an
// I/O error, a dropped share): such a list is no account of the folder.
bool leaves_walk_unfinished(const WalkItem& item);

// `prune(path, is_directory)` true leaves the entry out; `visit` returns false to stop the walk.
void walk_folder(const std::filesystem::path& root, const std::function<bool(const std::filesystem::path&, bool)>& prune,
                 const std::function<bool(const WalkItem&)>& visit);

}  // namespace corvane::folder_scanner
