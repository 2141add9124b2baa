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

}  // namespace
}  // namespace corvane::neighbour_table
