#include "net/neighbour_table.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>


namespace corvane::neighbour_table {
namespace {

// The entry's flags: ATF_COM marks an entry whose link-layer address is known.
constexpr unsigned long kCompleteFlag = 0x2;

}  // namespace

std::unordered_set<std::string> unresolved_addresses_in(std::string_view arp_table) {
  std::unordered_set<std::string> unresolved;
  std::istringstream lines{std::string(arp_table)};
  std::string line;
  // The first line names the columns.
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string address, hardware_type, flags;
    if (!(fields >> address >> hardware_type >> flags) || !flags.starts_with("0x")) continue;
    unsigned long value = 0;
    try {
      value = std::stoul(flags.substr(2), nullptr, 16);
    } catch (const std::exception&) {
      continue;
    }
    if ((value & kCompleteFlag) == 0) unresolved.insert(std::move(address));
  }
  return unresolved;
}

std::unordered_set<std::string> unresolved_addresses() {
  // The thread's own namespace: a thread may have entered another one than its process.
  std::ifstream file("/proc/thread-self/net/arp");
  if (!file) return {};
  std::ostringstream text;
  text << file.rdbuf();
  return unresolved_addresses_in(text.str());
}

}  // namespace corvane::neighbour_table
