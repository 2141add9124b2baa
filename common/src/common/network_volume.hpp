#pragma once
// Whether a path lies on a network file system (NFS, SMB/CIFS, SSHFS, AFP ...), answered from
// the mount table alone: the path itself is never touched, so a dead share cannot block the
// caller.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::network_volume {

struct MountEntry {
  std::string mount_point;
  std::string fs_type;  // with a FUSE subtype: "fuse.sshfs"
};

// Entries of a /proc/self/mountinfo text, in order (octal escapes such as "\040" decoded).
std::vector<MountEntry> parse_mountinfo(std::string_view text);

bool is_network_fs_type(std::string_view fs_type);

// The entry whose mount point is the longest component-wise prefix of the absolute `path`
// (later entries win among equals, as later mounts hide earlier ones).
std::optional<MountEntry> mount_for_path(const std::vector<MountEntry>& mounts, std::string_view path);

// From the current mount table (re-read at most every two seconds); false for relative paths
// or an unreadable table.
bool is_network_volume_path(std::string_view path);

}  // namespace corvane::network_volume
