#include "common/network_volume.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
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
    std::string source = separator + 2 < fields.size() ? decode_octal_escapes(fields[separator + 2]) : std::string();
    entries.push_back(MountEntry{decode_octal_escapes(fields[4]), std::string(fields[separator + 1]), std::move(source)});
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

std::vector<MountEntry> current_mounts() {
  std::ifstream file("/proc/self/mountinfo");
  if (!file) return {};
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return parse_mountinfo(text);
}

std::optional<MountEntry> current_mount_for_path(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  return mount_for_path(current_mounts(), path);
}

bool is_network_volume_path(std::string_view path) {
  const auto mount = current_mount_for_path(path);
  return mount && is_network_fs_type(mount->fs_type);
}

std::vector<std::string> volume_roots() {
  std::string user;
  if (const char* name = std::getenv("USER"); name != nullptr && *name != '\0') {
    user = name;
  } else if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_name != nullptr) {
    user = entry->pw_name;
  }
  std::vector<std::string> roots;
  if (!user.empty() && user.find('/') == std::string::npos) {
    roots.push_back("/media/" + user);
    roots.push_back("/run/media/" + user);
  }
  roots.push_back("/mnt");
  return roots;
}

std::optional<std::string> volume_folder_for_path(std::string_view path,
                                                  const std::vector<std::string>& roots) {
  for (const std::string& root : roots) {
    if (root.empty() || !path.starts_with(root) || path.size() <= root.size() + 1 ||
        path[root.size()] != '/') {
      continue;
    }
    const std::string_view rest = path.substr(root.size() + 1);
    const std::string_view name = rest.substr(0, rest.find('/'));
    if (name.empty()) continue;
    return root + "/" + std::string(name);
  }
  return std::nullopt;
}

std::optional<ShareAddress> parse_share_source(std::string_view source) {
  if (!source.starts_with("//")) return std::nullopt;
  while (source.starts_with("//")) source.remove_prefix(2);
  if (const std::size_t at = source.rfind('@'); at != std::string_view::npos) source.remove_prefix(at + 1);
  const std::size_t slash = source.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  return ShareAddress{std::string(source.substr(0, slash)), std::string(source.substr(slash + 1))};
}

bool is_valid_server_name(std::string_view server) {
  if (server.empty() || server.size() > 253 || server.front() == '-' || server.front() == '.') return false;
  for (const char c : server) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_valid_share_name(std::string_view share) {
  if (share.empty() || share.size() > 80 || share.front() == '-' || share == "." || share == "..") return false;
  for (const char c : share) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '/' || c == '\\' || c == '@' || c == '?' || c == '#' ||
        c == '%' || c == ':' || c == '"' || c == '*' || c == '<' || c == '>' || c == '|') {
      return false;
    }
  }
  return true;
}

}  // namespace corvane::network_volume
