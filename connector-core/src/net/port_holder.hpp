#pragma once
// Which process holds a listening TCP port, read from /proc (no external tools), and whether
// a process runs our own executable: the port reclaim may only ever touch a stale instance of
// ourselves, never another program that happens to listen on the port.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <sys/types.h>

namespace corvane::port_holder {

// The inode of the socket listening on `port` (IPv4 or IPv6), from /proc/net/tcp{,6}.
std::optional<std::uint64_t> listening_socket_inode(std::uint16_t port,
                                                    const std::filesystem::path& proc = "/proc");
// The process with a descriptor on that socket; nothing when none is visible to us.
std::optional<pid_t> listening_process(std::uint16_t port, const std::filesystem::path& proc = "/proc");
// /proc/PID/exe names the same file as /proc/self/exe.
bool is_own_executable(pid_t pid, const std::filesystem::path& proc = "/proc");

}  // namespace corvane::port_holder
