#include "auth/api_hostname.hpp"

#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

namespace corvane::api_hostname {
namespace {

TEST(ApiHostname, handshake_reset_signatures_are_read_from_the_error_text) {
  struct Case {
    std::string text;
    bool is_reset;
  };
  const Case cases[] = {
      {"error sending request for url (https://api.example/x): connection reset (os error 104)", true},
      {"Recv failure: Connection RESET BY PEER", true},
      {"error sending request for url (https://api.example/x): tls handshake: OpenSSL SSL_connect: SSL_ERROR_SYSCALL",
       true},
      {"early eof: unexpected EOF while reading", true},
      {"WSAECONNRESET", true},
      {"handshake failure", true},
      {"connection closed before message completed", true},
      {"connect timed out: Connection timed out after 5001 milliseconds", true},
      {"operation timed out during the TLS handshake", true},
      {"timed out: Operation timed out after 15000 milliseconds with 0 bytes received", false},
      {"connection refused (os error 111)", false},
      {"connection refused, then connection reset", false},
      {"dns error: Could not resolve host", false},
      {"upload HTTP 403 Forbidden", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_tls_handshake_reset(c.text), c.is_reset) << c.text;
    EXPECT_EQ(is_hostname_filter_signature(c.text, true), c.is_reset) << c.text;
    EXPECT_FALSE(is_hostname_filter_signature(c.text, false)) << "an unanswered probe confirms nothing: " << c.text;
  }
}

class ApiHostnameUrls : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("CORVANE_API_ORIGIN", "https://api.primary.test:8443", 1);
    ::setenv("CORVANE_ALTERNATE_API_ORIGIN", "https://api.alternate.test:8443", 1);
  }
  void TearDown() override {
    ::unsetenv("CORVANE_API_ORIGIN");
    ::unsetenv("CORVANE_ALTERNATE_API_ORIGIN");
  }

  HostFallback program_;
};

TEST_F(ApiHostnameUrls, urls_move_to_the_alternate_host_only_once_latched_and_only_on_the_primary_host) {
  const std::string poll = "https://api.primary.test:8443/api/fleet/diagnostics/poll?q=api.primary.test:8443";
  const std::string moved = "https://api.alternate.test:8443/api/fleet/diagnostics/poll?q=api.primary.test:8443";
  const std::string auth_service = "https://auth.primary.test/auth/v1/token";

  EXPECT_EQ(url_for_auth_or_log_upload(program_, poll), poll);
  EXPECT_EQ(rewrite_to_fallback(poll), moved) << "prepared ahead, while not latched; first occurrence only";
  EXPECT_EQ(rewrite_to_fallback(auth_service), auth_service);

  EXPECT_FALSE(latch_fallback(program_));
  EXPECT_TRUE(latch_fallback(program_)) << "the latch stays set";
  EXPECT_TRUE(fallback_latched(program_));
  EXPECT_EQ(url_for_auth_or_log_upload(program_, poll), moved);
  EXPECT_EQ(url_for_auth_or_log_upload(program_, auth_service), auth_service);
  EXPECT_EQ(url_for_auth_or_log_upload(HostFallback{}, poll), poll) << "the latch belongs to its program";
}

}  // namespace
}  // namespace corvane::api_hostname
