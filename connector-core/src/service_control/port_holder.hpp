#pragma once
// Which process listens on a TCP port, read from the tables of the calling thread's network
// namespace (/proc/thread-self/net/tcp{,6}) and the descriptors under /proc/PID/fd. Processes
// of other users whose descriptors cannot be read are not found.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace corvane::port_holder {

// The socket inodes listening on `port`, from the text of a /proc/net/tcp table.
std::vector<std::uint64_t> listening_inodes(std::string_view table_text, std::uint16_t port);

std::optional<std::uint32_t> pid_holding_tcp_port(std::uint16_t port);

}  // namespace corvane::port_holder
