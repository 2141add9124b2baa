#include "local_library/commands/directory_entries.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "local_library/sources/library_path_util.hpp"
#include "logging/logging.hpp"

namespace corvane::local_library::commands {
namespace {

constexpr std::string_view kDirectoryEntriesTarget = "list_directory";
constexpr std::size_t kMusicLookLimit = 500;
constexpr std::array<std::string_view, 15> kAudioExtensions = {"mp3", "aac", "m4a", "wav",  "aif",  "dsf", "dff", "ogg",
                                                               "wma", "ape", "flac", "alac", "aiff", "opus", "wv"};

constexpr std::size_t kLongestAudioExtension = 4;

// Compared without allocating: the probe looks at up to 500 names in every listed folder.
bool has_audio_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  const std::string_view extension = dot == std::string_view::npos ? name : name.substr(dot + 1);
  if (extension.size() > kLongestAudioExtension) return false;
  std::array<char, kLongestAudioExtension> lowered{};
  for (std::size_t i = 0; i < extension.size(); ++i) lowered[i] = ascii::lower(extension[i]);
  const std::string_view key(lowered.data(), extension.size());
  return std::find(kAudioExtensions.begin(), kAudioExtensions.end(), key) != kAudioExtensions.end();
}

std::optional<std::uint64_t> modified_ms(const struct stat& info) {
  if (info.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1'000'000;
}

std::optional<std::uint64_t> modified_ms(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return modified_ms(info);
}

// A real folder's canonical path is its parent's with its own name; a link's is resolved.
std::optional<std::filesystem::path> canonical_path(const std::filesystem::directory_entry& entry,
                                                    const std::optional<std::filesystem::path>& canonical_parent) {
  std::error_code error;
  if (canonical_parent && !entry.is_symlink(error) && !error) return *canonical_parent / entry.path().filename();
  std::filesystem::path canonical = std::filesystem::canonical(entry.path(), error);
  if (error) return std::nullopt;
  return canonical;
}

// A folder, or a link that leads to one.
bool is_listed_kind(const std::filesystem::directory_entry& entry) {
  std::error_code error;
  const auto status = entry.symlink_status(error);
  if (error) return false;
  if (std::filesystem::is_directory(status)) return true;
  if (!std::filesystem::is_symlink(status)) return false;
  return std::filesystem::is_directory(entry.path(), error) && !error;
}

// Whether one of the folder's first names, as readdir gives them, is an audio file's: the
// names are all the probe needs, and std::filesystem would build a path object for each.
bool names_hold_music(DIR* directory) {
  for (std::size_t looked = 0; looked < kMusicLookLimit;) {
    const dirent* entry = ::readdir(directory);
    // The end of the folder, or an entry that cannot be read: nothing after it is looked at.
    if (entry == nullptr) return false;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    ++looked;
    if (has_audio_extension(name)) return true;
  }
  return false;
}

// The folder's music flag and its modification time through one open of it. A folder that
// cannot be opened has no music; its time is then read by its path.
void look_into_folder(const std::filesystem::path& folder, DirEntry& listed) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* const opened = fd < 0 ? nullptr : ::fdopendir(fd);
  if (opened == nullptr) {
    if (fd >= 0) ::close(fd);
    listed.modified = modified_ms(folder);
    return;
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> directory(opened, ::closedir);
  struct stat info {};
  if (::fstat(fd, &info) == 0) listed.modified = modified_ms(info);
  listed.has_music = names_hold_music(directory.get());
}

}  // namespace

std::string dir_entries_json_text(const std::vector<DirEntry>& entries) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const DirEntry& entry : entries) {
    nlohmann::ordered_json object;
    object["name"] = entry.name;
    object["path"] = entry.path;
    object["is_dir"] = entry.is_dir;
    object["has_music"] = entry.has_music;
    if (entry.modified) object["modified"] = *entry.modified;
    list.push_back(std::move(object));
  }
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool folder_has_music(const std::filesystem::path& folder) {
  const std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(folder.c_str()), ::closedir);
  return directory && names_hold_music(directory.get());
}

std::vector<DirEntry> list_directory_entries(std::filesystem::directory_iterator entries) {
  std::vector<DirEntry> listed;
  // Paths are compared exactly: on this platform "Music" and "music" are two folders, and
  // only the same folder reached twice (through a link) is listed once.
  std::set<std::string> seen;
  // Every entry of the iterator has the same parent, resolved once.
  std::optional<std::filesystem::path> canonical_parent;
  bool parent_resolved = false;
  std::error_code error;
  for (auto it = std::move(entries); it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::filesystem::directory_entry& entry = *it;
    const std::string name = utf8::to_valid_utf8(entry.path().filename().native());
    if (name.starts_with(".") || !is_listed_kind(entry)) continue;
    if (!parent_resolved) {
      std::error_code parent_error;
      canonical_parent = std::filesystem::canonical(entry.path().parent_path(), parent_error);
      if (parent_error) canonical_parent.reset();
      parent_resolved = true;
    }
    const std::optional<std::filesystem::path> canonical = canonical_path(entry, canonical_parent);
    const std::string path = canonical ? canonical->native() : entry.path().native();
    if (!seen.insert(path).second) continue;
    DirEntry listed_entry;
    listed_entry.name = name;
    listed_entry.path = utf8::to_valid_utf8(path);
    look_into_folder(entry.path(), listed_entry);
    listed.push_back(std::move(listed_entry));
  }
  std::stable_sort(listed.begin(), listed.end(),
                   [](const DirEntry& a, const DirEntry& b) { return ascii::lower(a.name) < ascii::lower(b.name); });
  return listed;
}

Result<std::string> list_directory(std::string_view raw_path) {
  CORVANE_LOG_INFO(kDirectoryEntriesTarget, "raw path from frontend: {}", nlohmann::json(utf8::to_valid_utf8(raw_path)).dump());
  const std::string_view trimmed = library_path_util::trim_unicode_whitespace(raw_path);
  if (library_path_util::is_volume_list_root(trimmed)) {
    CORVANE_LOG_INFO(kDirectoryEntriesTarget, "enumerating mounted volume roots");
    auto volumes = library_path_util::enumerate_volumes();
    if (!volumes) return std::move(volumes).error();
    std::vector<DirEntry> entries;
    for (const auto& volume : *volumes) {
      DirEntry entry;
      entry.name = volume.name;
      entry.path = utf8::to_valid_utf8(volume.path);
      entries.push_back(std::move(entry));
    }
    return dir_entries_json_text(entries);
  }
  auto resolved = library_path_util::resolve_library_path(trimmed);
  if (!resolved) return std::move(resolved).error();
  const std::string shown = library_path_util::display_library_path(*resolved);
  CORVANE_LOG_INFO(kDirectoryEntriesTarget, "resolved io_path={} display={}", nlohmann::json(shown).dump(), nlohmann::json(shown).dump());
  std::error_code error;
  std::filesystem::directory_iterator entries(*resolved, error);
  if (error) return Error("Cannot read directory: " + error.message());
  return dir_entries_json_text(list_directory_entries(std::move(entries)));
}

}  // namespace corvane::local_library::commands
