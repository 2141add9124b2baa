#include "net/neighbour_table.hpp"

#include <gtest/gtest.h>

namespace corvane::neighbour_table {
namespace {

TEST(NeighbourTable, only_entries_without_a_link_layer_address_are_unresolved) {
  const std::string table =
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "10.0.0.7         0x1         0x0         00:00:00:00:00:00     *        eth0\n"  // asked, no answer
      "10.0.0.1         0x1         0x2         52:54:00:12:34:56     *        eth0\n"  // answered
      "10.0.0.9         0x1         0x6         52:54:00:12:34:57     *        eth0\n"  // set by hand
      "10.0.0.8         0x1         junk        00:00:00:00:00:00     *        eth0\n"
      "truncated\n";
  EXPECT_EQ(unresolved_addresses_in(table), (std::unordered_set<std::string>{"10.0.0.7"}));
  EXPECT_TRUE(unresolved_addresses_in("").empty());
  // The heading alone is no entry.
  EXPECT_TRUE(unresolved_addresses_in(table.substr(0, table.find('\n') + 1)).empty());
}

// The table forgets a host that never answered within seconds; the memory keeps it absent
// for the sweeps that come later, until the table finds it or the memory runs out.
TEST(NeighbourTable, a_host_stays_absent_after_the_table_forgets_it_until_it_answers_or_the_memory_runs_out) {
  const std::string heading = "IP address       HW type     Flags       HW address            Mask     Device\n";
  const auto line = [](const std::string& address, const std::string& flags) {
    return address + "         0x1         " + flags + "         00:00:00:00:00:00     *        eth0\n";
  };
  AbsentHosts memory;
  const auto start = AbsentHosts::Clock::now();
  EXPECT_EQ(memory.read_from(heading + line("10.0.0.7", "0x0") + line("10.0.0.8", "0x0") + line("10.0.0.1", "0x2"), start),
            (std::unordered_set<std::string>{"10.0.0.7", "10.0.0.8"}));
  // Dropped from the table: still absent. One found meanwhile: no longer.
  EXPECT_EQ(memory.read_from(heading + line("10.0.0.8", "0x2"), start + std::chrono::seconds(20)),
            (std::unordered_set<std::string>{"10.0.0.7"}));
  EXPECT_TRUE(memory.read_from(heading, start + AbsentHosts::kMemory).empty());
  // Asked again and silent again: absent from that moment.
  EXPECT_EQ(memory.read_from(heading + line("10.0.0.7", "0x0"), start + AbsentHosts::kMemory),
            (std::unordered_set<std::string>{"10.0.0.7"}));
}

}  // namespace
}  // namespace corvane::neighbour_table
