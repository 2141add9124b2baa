#include "net/neighbour_table.hpp"

#include <charconv>

#include "common/fs.hpp"
#include "state/app_state_lock.hpp"

namespace corvane::neighbour_table {
namespace {

// The entry's flags: ATF_COM marks an entry whose link-layer address is known.
constexpr unsigned long kCompleteFlag = 0x2;
// A table of the kernel's largest default size (1024 entries) is some 80 KB.
constexpr std::uintmax_t kTableLimit = 1024 * 1024;

// The next blank-separated field of `text`, taken off its front.
std::string_view take_field(std::string_view& text) {
  const auto start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    text = {};
    return {};
  }
  text.remove_prefix(start);
  const auto end = std::min(text.find_first_of(" \t"), text.size());
  const auto field = text.substr(0, end);
  text.remove_prefix(end);
  return field;
}

// Calls `entry(address, resolved)` for every well-formed entry. Read on every sweep of a
// subnet: fields are views into the text, not streams.
template <typename Entry>
void for_each_entry(std::string_view arp_table, const Entry& entry) {
  // The first line names the columns.
  auto next_line = arp_table.find('\n');
  while (next_line != std::string_view::npos) {
    arp_table.remove_prefix(next_line + 1);
    next_line = arp_table.find('\n');
    std::string_view line = arp_table.substr(0, std::min(next_line, arp_table.size()));
    const auto address = take_field(line);
    const auto hardware_type = take_field(line);
    const auto flags = take_field(line);
    if (hardware_type.empty() || !flags.starts_with("0x")) continue;
    unsigned long value = 0;
    const auto digits = flags.substr(2);
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    if (parsed.ec != std::errc{} || parsed.ptr != digits.data() + digits.size()) continue;
    entry(address, (value & kCompleteFlag) != 0);
  }
}

// The calling thread's own namespace: a thread may have entered another one than its process.
std::string read_own_table() {
  auto table = fs::read_file("/proc/thread-self/net/arp", kTableLimit);
  return table ? std::move(*table) : std::string();
}

}  // namespace

std::unordered_set<std::string> unresolved_addresses_in(std::string_view arp_table) {
  std::unordered_set<std::string> unresolved;
  for_each_entry(arp_table, [&](std::string_view address, bool resolved) {
    if (!resolved) unresolved.emplace(address);
  });
  return unresolved;
}

std::unordered_set<std::string> AbsentHosts::read(Clock::time_point now) { return read_from(read_own_table(), now); }

std::unordered_set<std::string> AbsentHosts::read_from(std::string_view arp_table, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  for_each_entry(arp_table, [&](std::string_view address, bool resolved) {
    if (resolved) {
      last_absent_.erase(std::string(address));
    } else {
      last_absent_.insert_or_assign(std::string(address), now);
    }
  });
  std::erase_if(last_absent_, [&](const auto& entry) { return now - entry.second >= kMemory; });
  std::unordered_set<std::string> absent;
  for (const auto& [address, when] : last_absent_) absent.insert(address);
  return absent;
}

AbsentHosts& absent_hosts_of(const app_state_lock::AppStateLock& state) { return state.part<AbsentHosts>(); }

}  // namespace corvane::neighbour_table
