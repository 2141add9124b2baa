#include "common/network_volume.hpp"

#include <gtest/gtest.h>

namespace corvane::network_volume {
namespace {

constexpr std::string_view kMountinfo =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "40 22 0:45 / /mnt/music rw,relatime shared:20 - nfs4 nas:/export/music rw,vers=4.2\n"
    "41 22 0:46 / /mnt/My\\040Share rw - cifs //nas/share rw\n"
    "42 40 0:47 / /mnt/music/local rw master:3 - ext4 /dev/sdb1 rw\n"
    "43 22 0:48 / /home/u/remote rw,nosuid - fuse.sshfs u@host:/srv rw\n"
    "garbage line\n";

TEST(NetworkVolume, mount_table_lines_are_read_with_their_escapes) {
  const auto mounts = parse_mountinfo(kMountinfo);
  ASSERT_EQ(mounts.size(), 5u);
  EXPECT_EQ(mounts[1].fs_type, "nfs4");
  EXPECT_EQ(mounts[2].mount_point, "/mnt/My Share");
  EXPECT_EQ(mounts[2].fs_type, "cifs");
  EXPECT_EQ(mounts[4].fs_type, "fuse.sshfs");
}

TEST(NetworkVolume, a_path_belongs_to_its_deepest_mount_by_whole_components) {
  const auto mounts = parse_mountinfo(kMountinfo);
  const struct {
    const char* path;
    bool network;
  } cases[] = {
      {"/mnt/music/Artist/a.flac", true},
      {"/mnt/music", true},
      {"/mnt/musicals/a.flac", false},
      {"/mnt/music/local/a.flac", false},
      {"/mnt/My Share/a.flac", true},
      {"/home/u/remote/x.mp3", true},
      {"/home/u/x.mp3", false},
      {"relative/x.mp3", false},
  };
  for (const auto& c : cases) {
    const auto mount = mount_for_path(mounts, c.path);
    EXPECT_EQ(mount && is_network_fs_type(mount->fs_type), c.network) << c.path;
  }
}

TEST(NetworkVolume, known_network_file_systems) {
  for (const char* type : {"nfs", "nfs4", "cifs", "smb3", "smbfs", "afpfs", "fuse.sshfs"}) {
    EXPECT_TRUE(is_network_fs_type(type)) << type;
  }
  for (const char* type : {"ext4", "btrfs", "tmpfs", "fuse", "overlay", "xfs"}) {
    EXPECT_FALSE(is_network_fs_type(type)) << type;
  }
  EXPECT_FALSE(is_network_volume_path("/proc/self"));
}

}  // namespace
}  // namespace corvane::network_volume
