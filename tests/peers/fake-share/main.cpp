// A network share stand-in: a FUSE file system over a real folder, mounted with the source
// "//ADDR/SHARE" and the subtype "sshfs" so that the mount table shows it as a network
// mount. A control file switches its state while it runs:
//   normal  the folder's contents, read-only
//   dead    every call fails with ENOTCONN (a dropped connection)
//   block   every call waits until the state changes (a share that stopped answering)
//   empty   the root lists nothing (a hollow mount)
//   eacces  every call fails with EACCES
//   eio PATH          every call on PATH or below it fails with EIO (a disk read error)
//   eio-listing PATH  listing PATH or a folder below it fails with EIO, its own lookup does not
//   eio-read PATH     reading PATH or a file below it fails with EIO, its lookup and listing do not
// Killing the process leaves the mount point answering ENOTCONN, as a crashed share does.
//
//   fake-share --source //10.0.0.9/Music --control STATE_FILE FOLDER MOUNT_POINT

#define FUSE_USE_VERSION 35
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

std::string g_root;
std::string g_control;

struct Control {
  std::string state;
  std::string below;  // the path the eio states apply to, "/..." as FUSE names it
};

Control control() {
  std::ifstream in(g_control);
  Control now;
  in >> now.state >> now.below;
  if (now.state.empty()) now.state = "normal";
  return now;
}

bool at_or_below(const char* path, const std::string& top) {
  if (path == nullptr) return false;
  const std::string_view name(path);
  return name == top || (name.starts_with(top) && name.size() > top.size() && name[top.size()] == '/');
}

enum class Call { lookup, listing, reading };

// 0 to go on, else the error to answer; waits while the state is "block".
int gate(const char* path, Call call = Call::lookup, bool* hollow = nullptr) {
  for (;;) {
    const Control now = control();
    if (now.state == "block") {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (now.state == "dead") return -ENOTCONN;
    if (now.state == "eacces") return -EACCES;
    if (now.state == "eio" && at_or_below(path, now.below)) return -EIO;
    if (now.state == "eio-listing" && call == Call::listing && at_or_below(path, now.below)) return -EIO;
    if (now.state == "eio-read" && call == Call::reading && at_or_below(path, now.below)) return -EIO;
    if (hollow != nullptr) *hollow = now.state == "empty";
    return 0;
  }
}

std::string real(const char* path) { return g_root + path; }

int share_getattr(const char* path, struct stat* info, fuse_file_info*) {
  bool hollow = false;
  if (int error = gate(path, Call::lookup, &hollow)) return error;
  if (hollow && std::strcmp(path, "/") != 0) return -ENOENT;
  if (::lstat(real(path).c_str(), info) != 0) return -errno;
  info->st_mode &= ~static_cast<mode_t>(0222);
  return 0;
}

int share_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  bool hollow = false;
  if (int error = gate(path, Call::listing, &hollow)) return error;
  fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  if (hollow) return 0;
  DIR* dir = ::opendir(real(path).c_str());
  if (dir == nullptr) return -errno;
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    fill(buffer, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  ::closedir(dir);
  return 0;
}

int share_open(const char* path, fuse_file_info* file) {
  bool hollow = false;
  if (int error = gate(path, Call::lookup, &hollow)) return error;
  if (hollow) return -ENOENT;
  if ((file->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  const int fd = ::open(real(path).c_str(), O_RDONLY);
  if (fd < 0) return -errno;
  file->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int share_read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* file) {
  if (int error = gate(path, Call::reading)) return error;
  const ssize_t got = ::pread(static_cast<int>(file->fh), buffer, size, offset);
  return got < 0 ? -errno : static_cast<int>(got);
}

int share_release(const char*, fuse_file_info* file) {
  ::close(static_cast<int>(file->fh));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string source;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--source" && i + 1 < argc) {
      source = argv[++i];
    } else if (arg == "--control" && i + 1 < argc) {
      g_control = argv[++i];
    } else {
      positional.push_back(arg);
    }
  }
  if (source.empty() || g_control.empty() || positional.size() != 2) {
    std::fprintf(stderr, "usage: fake-share --source //ADDR/SHARE --control FILE FOLDER MOUNT_POINT\n");
    return 2;
  }
  g_root = positional[0];
  fuse_operations operations{};
  operations.getattr = share_getattr;
  operations.readdir = share_readdir;
  operations.open = share_open;
  operations.read = share_read;
  operations.release = share_release;
  const std::string options = "fsname=" + source + ",subtype=sshfs,ro";
  std::vector<std::string> fuse_args = {argv[0], "-f", "-o", options, positional[1]};
  std::vector<char*> pointers;
  for (std::string& arg : fuse_args) pointers.push_back(arg.data());
  return fuse_main(static_cast<int>(pointers.size()), pointers.data(), &operations, nullptr);
}
