#include "service_control/port_holder.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "service_control/daemon.hpp"

namespace corvane::port_holder {
namespace {

constexpr std::string_view kListenState = "0A";

std::string read_all(const char* path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && line[at] == ' ') ++at;
    const std::size_t start = at;
    while (at < line.size() && line[at] != ' ') ++at;
    if (at > start) fields.push_back(line.substr(start, at - start));
  }
  return fields;
}

}  // namespace

std::vector<std::uint64_t> listening_inodes(std::string_view table_text, std::uint16_t port) {
  std::vector<std::uint64_t> inodes;
  std::size_t at = 0;
  bool header = true;
  while (at < table_text.size()) {
    std::size_t end = table_text.find('\n', at);
    if (end == std::string_view::npos) end = table_text.size();
    const std::string_view line = table_text.substr(at, end - at);
    at = end + 1;
    if (header) {
      header = false;
      continue;
    }
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    const auto fields = fields_of(line);
    if (fields.size() < 10 || fields[3] != kListenState) continue;
    const auto colon = fields[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    unsigned local_port = 0;
    const std::string_view port_text = fields[1].substr(colon + 1);
    if (std::from_chars(port_text.data(), port_text.data() + port_text.size(), local_port, 16).ec != std::errc() ||
        local_port != port) {
      continue;
    }
    std::uint64_t inode = 0;
    if (std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode).ec == std::errc() && inode != 0) {
      inodes.push_back(inode);
    }
  }
  return inodes;
}

std::optional<std::uint32_t> pid_holding_tcp_port(std::uint16_t port) {
  std::vector<std::uint64_t> inodes = listening_inodes(read_all("/proc/thread-self/net/tcp"), port);
  for (const auto inode : listening_inodes(read_all("/proc/thread-self/net/tcp6"), port)) inodes.push_back(inode);
  if (inodes.empty()) return std::nullopt;
  std::vector<std::string> wanted;
  for (const auto inode : inodes) wanted.push_back("socket:[" + std::to_string(inode) + "]");
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const auto pid = daemon::parse_pid_text(entry.path().filename().string());
    if (!pid || *pid == 0) continue;
    std::error_code fd_error;
    for (const auto& fd : std::filesystem::directory_iterator(entry.path() / "fd", fd_error)) {
      std::error_code link_error;
      const std::string target = std::filesystem::read_symlink(fd.path(), link_error).string();
      if (link_error) continue;
      for (const auto& name : wanted) {
        if (target == name) return pid;
      }
    }
  }
  return std::nullopt;
}

}  // namespace corvane::port_holder
