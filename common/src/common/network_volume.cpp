#include "common/network_volume.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

namespace corvane::network_volume {
namespace {

std::string decode_octal_escapes(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && field.size() - i >= 4) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start < line.size()) {
    while (start < line.size() && line[start] == ' ') ++start;
    if (start >= line.size()) break;
    std::size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(start, end - start));
    start = end;
  }
  return fields;
}

bool is_prefix_mount(std::string_view mount_point, std::string_view path) {
  if (mount_point == "/") return true;
  if (!path.starts_with(mount_point)) return false;
  return path.size() == mount_point.size() || path[mount_point.size()] == '/';
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> entries;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const auto fields = split_spaces(text.substr(start, end - start));
    start = end + 1;
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    std::size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    if (fields.size() < 5 || separator + 1 >= fields.size()) continue;
    entries.push_back(MountEntry{decode_octal_escapes(fields[4]), std::string(fields[separator + 1])});
  }
  return entries;
}

bool is_network_fs_type(std::string_view fs_type) {
  for (std::string_view known :
       {"nfs", "nfs4", "cifs", "smb3", "smbfs", "afpfs", "ncpfs", "9p", "ceph", "glusterfs",
        "lustre", "gpfs", "afs", "davfs", "fuse.sshfs", "fuse.davfs2", "fuse.rclone", "fuse.smbnetfs",
        "fuse.afpfs", "fuse.glusterfs", "fuse.cephfs", "fuse.s3fs", "fuse.gvfsd-fuse"}) {
    if (fs_type == known) return true;
  }
  return false;
}

std::optional<MountEntry> mount_for_path(const std::vector<MountEntry>& mounts, std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  const MountEntry* best = nullptr;
  for (const MountEntry& entry : mounts) {
    if (!is_prefix_mount(entry.mount_point, path)) continue;
    if (best == nullptr || entry.mount_point.size() >= best->mount_point.size()) best = &entry;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

bool is_network_volume_path(std::string_view path) {
  if (!path.starts_with('/')) return false;
  static std::mutex mutex;
  static std::vector<MountEntry> mounts;
  static std::optional<std::chrono::steady_clock::time_point> read_at;
  std::lock_guard lock(mutex);
  const auto now = std::chrono::steady_clock::now();
  if (!read_at || now - *read_at >= std::chrono::seconds(2)) {
    std::ifstream file("/proc/self/mountinfo");
    if (file) {
      std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      mounts = parse_mountinfo(text);
    }
    read_at = now;
  }
  const auto mount = mount_for_path(mounts, path);
  return mount && is_network_fs_type(mount->fs_type);
}

}  // namespace corvane::network_volume
