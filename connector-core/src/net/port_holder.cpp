#include "net/port_holder.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace corvane::port_holder {
namespace {

constexpr std::string_view kListenState = "0A";

std::optional<std::uint64_t> inode_in_table(const std::filesystem::path& table, std::uint16_t port) {
  std::ifstream file(table);
  std::string line;
  std::getline(file, line);  // header
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    std::uint64_t inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    if (state != kListenState) continue;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) return inode;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> listening_socket_inode(std::uint16_t port, const std::filesystem::path& proc) {
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    try {
      if (auto inode = inode_in_table(proc / table, port)) return inode;
    } catch (const std::exception&) {
      continue;  // a malformed row: the port counts as not found in that table
    }
  }
  return std::nullopt;
}

std::optional<pid_t> listening_process(std::uint16_t port, const std::filesystem::path& proc) {
  const auto inode = listening_socket_inode(port, proc);
  if (!inode) return std::nullopt;
  const std::string wanted = "socket:[" + std::to_string(*inode) + "]";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(proc, error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_error;
    for (const auto& fd : std::filesystem::directory_iterator(entry.path() / "fd", fd_error)) {
      std::error_code link_error;
      if (std::filesystem::read_symlink(fd.path(), link_error).string() == wanted) {
        return static_cast<pid_t>(std::stol(name));
      }
    }
  }
  return std::nullopt;
}

bool is_own_executable(pid_t pid, const std::filesystem::path& proc) {
  std::error_code error;
  const auto theirs = std::filesystem::read_symlink(proc / std::to_string(pid) / "exe", error);
  if (error) return false;
  const auto ours = std::filesystem::read_symlink(proc / "self" / "exe", error);
  if (error) return false;
  return theirs == ours;
}

}  // namespace corvane::port_holder
