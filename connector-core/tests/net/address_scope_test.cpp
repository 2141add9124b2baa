#include <gtest/gtest.h>

#include "net/address_scope.hpp"

namespace corvane::address_scope {
namespace {

TEST(AddressScope, loopback_link_local_and_unspecified_literals_are_host_only) {
  for (const char* address : {"127.0.0.1", "127.8.9.10", "0.0.0.0", "0.1.2.3", "169.254.1.1", "::1", "::", "[::1]",
                              "fe80::1", "fe80::1%eth0", "febf::1", "::ffff:127.0.0.1", "::ffff:169.254.0.9"}) {
    EXPECT_TRUE(is_loopback_link_local_or_unspecified(address)) << address;
  }
  for (const char* address : {"192.168.1.40", "10.0.0.1", "8.8.8.8", "128.0.0.1", "169.255.0.1", "2001:db8::1",
                              "fec0::1", "::ffff:192.168.1.40", "localhost", "", "1.2.3"}) {
    EXPECT_FALSE(is_loopback_link_local_or_unspecified(address)) << address;
  }
}

}  // namespace
}  // namespace corvane::address_scope
