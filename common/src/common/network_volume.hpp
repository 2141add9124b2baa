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
  std::string source;   // the mount source: "//nas1/Music" for a share, "/dev/sda1" for a disk
};

// A network share named by its server and share name.
struct ShareAddress {
  std::string server;
  std::string share;
  bool operator==(const ShareAddress&) const = default;
};

// Entries of a /proc/self/mountinfo text, in order (octal escapes such as "\040" decoded).
std::vector<MountEntry> parse_mountinfo(std::string_view text);

bool is_network_fs_type(std::string_view fs_type);

// The entry whose mount point is the longest component-wise prefix of the absolute `path`
// (later entries win among equals, as later mounts hide earlier ones).
std::optional<MountEntry> mount_for_path(const std::vector<MountEntry>& mounts, std::string_view path);

// From the current mount table; false for relative paths or an unreadable table.
bool is_network_volume_path(std::string_view path);

// The current mount table, read afresh (the kernel's own text, which no share can block);
// empty when unreadable.
std::vector<MountEntry> current_mounts();

// The entry of the current mount table that holds `path`.
std::optional<MountEntry> current_mount_for_path(std::string_view path);

// Where removable and network volumes appear here: /media/$USER, /run/media/$USER and /mnt.
std::vector<std::string> volume_roots();

// The volume folder that holds `path`: a root of `roots` followed by one non-empty component
// ("/media/me/NAS" for "/media/me/NAS/Music/a.flac"); nothing for paths outside every root.
std::optional<std::string> volume_folder_for_path(std::string_view path,
                                                  const std::vector<std::string>& roots);

// The server and share of a mount source written "//server/share" (a user name and "@"
// before the server are dropped; the share may hold further "/"). Nothing for local devices.
std::optional<ShareAddress> parse_share_source(std::string_view source);

// Names that may reach a probe or a mount command: a host name, IPv4 or bracketless IPv6
// address; a share name without separators, control characters or a leading "-".
bool is_valid_server_name(std::string_view server);
bool is_valid_share_name(std::string_view share);

}  // namespace corvane::network_volume
