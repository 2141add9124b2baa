#include "upnp/control_url_checks.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace corvane::discovery_logic {
namespace {

TEST(SyntheticAvTransportUrl, only_the_guessed_url_on_the_devices_own_address_is_synthetic) {
  struct Case {
    std::string_view url;
    std::string_view ip;
    bool synthetic;
  };
  const Case cases[] = {
      {"http://10.0.0.5:1400/MediaRenderer/AVTransport/Control", "10.0.0.5", true},
      {"http://10.0.0.5:38400/MediaRenderer/AVTransport/Control", "10.0.0.5", true},
      {"http://10.0.0.5/MediaRenderer/AVTransport/Control", "10.0.0.5", false},
      {"http://10.0.0.5:80/MediaRenderer/AVTransport/Control", "10.0.0.5", false},
      {"http://10.0.0.5:1400/MediaRenderer/AVTransport/Control/", "10.0.0.5", false},
      {"http://10.0.0.5:1400/MediaRenderer/AVTransport/Control", "10.0.0.6", false},
      {"http://10.0.0.50:1400/MediaRenderer/AVTransport/Control", "10.0.0.5", false},
      {"/MediaRenderer/AVTransport/Control", "10.0.0.5", false},
      {"http://10.0.0.5:1400x/MediaRenderer/AVTransport/Control", "10.0.0.5", false},
      {"", "10.0.0.5", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_synthetic_avtransport_url(c.url, c.ip), c.synthetic) << c.url << " @ " << c.ip;
  }
}

TEST(ControlUrlHost, host_must_equal_the_address_exactly) {
  EXPECT_TRUE(control_url_host_matches_ip("http://user@10.0.0.5:8080/ctl", "10.0.0.5"));
  EXPECT_FALSE(control_url_host_matches_ip("http://10.0.0.5.evil.example/ctl", "10.0.0.5"));
  EXPECT_FALSE(control_url_host_matches_ip("not a url", "10.0.0.5"));
  EXPECT_FALSE(control_url_host_matches_ip("http://10.0.0.5/ctl", ""));
}

}  // namespace
}  // namespace corvane::discovery_logic
