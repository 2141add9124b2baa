#include "local_library/folder_scanner/folder_walk.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <utility>
#include <vector>

#include "local_library/folder_scanner/audio_files.hpp"

namespace corvane::folder_scanner {
namespace {

namespace stdfs = std::filesystem;

struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct OpenDirectory {
  DirHandle handle;
  stdfs::path path;
  FileId id;
};

WalkItem io_error_item(const stdfs::path& path, int error_number) {
  WalkItem item;
  item.path = path;
  item.is_error = true;
  item.error_path = path;
  item.io_error = std::error_code(error_number, std::generic_category());
  item.error_text = "IO error for operation on " + lossy_text(path) + ": " + item.io_error->message();
  return item;
}

WalkItem loop_item(const stdfs::path& path, const stdfs::path& ancestor) {
  WalkItem item;
  item.path = path;
  item.is_error = true;
  item.error_path = path;
  item.error_text = "File system loop found: " + lossy_text(path) + " points to an ancestor " + lossy_text(ancestor);
  return item;
}

class Walker {
 public:
  Walker(const std::function<bool(const stdfs::path&, bool)>& prune, const std::function<bool(const WalkItem&)>& visit)
      : prune_(prune), visit_(visit) {}

  void run(const stdfs::path& root) {
    if (!offer(root)) return;
    while (!stack_.empty()) {
      errno = 0;
      dirent* entry = ::readdir(stack_.back().handle.get());
      if (entry == nullptr) {
        const int error_number = errno;
        const stdfs::path finished = stack_.back().path;
        stack_.pop_back();
        if (error_number != 0 && !visit_(io_error_item(finished, error_number))) return;
        continue;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (!offer(stack_.back().path / name)) return;
    }
  }

 private:
  // Offers one path (links followed); enters it when it is a directory. False stops the walk.
  bool offer(const stdfs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return visit_(io_error_item(path, errno));
    const bool directory = S_ISDIR(info.st_mode);
    if (prune_(path, directory)) return true;
    if (!directory) {
      WalkItem item;
      item.path = path;
      item.is_regular_file = S_ISREG(info.st_mode);
      return visit_(item);
    }
    const FileId id{info.st_dev, info.st_ino};
    for (const OpenDirectory& ancestor : stack_) {
      if (ancestor.id == id) return visit_(loop_item(path, ancestor.path));
    }
    WalkItem item;
    item.path = path;
    item.is_directory = true;
    if (!visit_(item)) return false;
    DirHandle handle(::opendir(path.c_str()));
    if (!handle) return visit_(io_error_item(path, errno));
    stack_.push_back(OpenDirectory{std::move(handle), path, id});
    return true;
  }

  const std::function<bool(const stdfs::path&, bool)>& prune_;
  const std::function<bool(const WalkItem&)>& visit_;
  std::vector<OpenDirectory> stack_;
};

}  // namespace

bool is_nothing_to_list(int error_number) {
  return error_number == ENOENT || error_number == ENOTDIR || error_number == ELOOP || error_number == EACCES ||
         error_number == EPERM;
}

bool leaves_walk_unfinished(const WalkItem& item) {
  return item.is_error && item.io_error && !is_nothing_to_list(item.io_error->value());
}

void walk_folder(const stdfs::path& root, const std::function<bool(const stdfs::path&, bool)>& prune,
                 const std::function<bool(const WalkItem&)>& visit) {
  Walker(prune, visit).run(root);
}

}  // namespace corvane::folder_scanner
