#include "net/ip_address.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::ip_address {
namespace {

// Each row is one address: every spelling in it reads as the same address, and as none of
// another row's.
TEST(IpAddress, every_spelling_of_one_address_is_that_address_and_no_other) {
  const std::vector<std::vector<const char*>> rows = {
      {"2001:db8:66::1", "2001:0DB8:0066:0000:0000:0000:0000:0001", "2001:db8:66:0:0:0::1", "[2001:db8:66::1]",
       "2001:DB8:66::0:1"},
      {"fd00:66::1", "FD00:66:0::1", "fd00:0066::0001", "[fd00:66::1]"},
      {"10.66.0.1", "::ffff:10.66.0.1", "::FFFF:10.66.0.1", "::ffff:a42:1", "0:0:0:0:0:ffff:0a42:0001",
       "[::ffff:10.66.0.1]"},
      {"fe80::1", "fe80::1%eth0", "[fe80::1%25eth0]", "FE80:0::1"},
      {"::1", "0:0:0:0:0:0:0:1", "[::1]"},
      // An IPv4-compatible address is an IPv6 address of its own, not the IPv4 one.
      {"::10.66.0.1", "::a42:1"},
      {"2001:db8:66::2"},
      {"10.66.0.2"},
  };
  for (std::size_t row = 0; row < rows.size(); ++row) {
    const auto address = parse(rows[row].front());
    ASSERT_TRUE(address.has_value()) << rows[row].front();
    for (std::size_t other = 0; other < rows.size(); ++other) {
      for (const char* spelling : rows[other]) {
        const auto read = parse(spelling);
        ASSERT_TRUE(read.has_value()) << spelling;
        EXPECT_EQ(*read == *address, row == other) << spelling << " against " << rows[row].front();
      }
    }
  }
  for (const char* not_a_literal : {"", "localhost", "10.66.0", "10.66.0.1.5", "010.66.0.1", "0x0a.66.0.1",
                                    "2001:db8:::1", "[2001:db8::1", "10.66.0.1%eth0", "fd00::1 "}) {
    EXPECT_EQ(parse(not_a_literal), std::nullopt) << not_a_literal;
  }
}

}  // namespace
}  // namespace corvane::ip_address
