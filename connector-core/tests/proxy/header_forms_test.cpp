#include <gtest/gtest.h>

#include "proxy/header_forms.hpp"
#include "proxy/network_stream.hpp"

namespace corvane::proxy {
namespace {

TEST(HeaderForms, OnlyValuesOfTheirHeadersOwnFormPass) {
  const struct {
    bool (*check)(std::string_view);
    const char* value;
    bool passes;
  } cases[] = {
      {is_content_length_form, "0", true},
      {is_content_length_form, "3145728", true},
      {is_content_length_form, "", false},
      {is_content_length_form, "+5", false},
      {is_content_length_form, "5\r", false},
      {is_content_length_form, "5, 5", false},
      {is_content_length_form, "0x10", false},
      {is_content_range_form, "bytes 0-5/6", true},
      {is_content_range_form, "bytes 100-199/*", true},
      {is_content_range_form, "bytes */1000", true},
      {is_content_range_form, "bytes 0-5/6\rX-Injected: 1", false},
      {is_content_range_form, "bytes 0-5", false},
      {is_content_range_form, "bytes -5/6", false},
      {is_content_range_form, "bytes */*", false},
      {is_content_range_form, "items 0-5/6", false},
      {is_content_range_form, "bytes 0-5/6 ", false},
      {is_token_list_form, "bytes", true},
      {is_token_list_form, "none", true},
      {is_token_list_form, "bytes, items", true},
      {is_token_list_form, "bytes\r", false},
      {is_token_list_form, "bytes\rX-Injected: 1", false},
      {is_token_list_form, "by tes", false},
      {is_token_list_form, "bytes,", false},
      {is_token_list_form, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.check(c.value), c.passes) << '"' << c.value << '"';
  }
}

TEST(HeaderForms, TheRelayedHeadKeepsGoodValuesAndReplacesOthers) {
  const auto head = [](std::vector<std::pair<std::string, std::string>> headers) {
    UpstreamHead made;
    made.status = 206;
    made.headers = std::move(headers);
    made.known_body_length = 7;
    return made;
  };
  EXPECT_EQ(upstream_content_length(head({{"Content-Length", "6"}})), "6");
  // A length of the wrong form is no length: the body length the client knows stands.
  EXPECT_EQ(upstream_content_length(head({{"Content-Length", "6\rX: 1"}})), "7");
  EXPECT_EQ(upstream_content_range(head({{"Content-Range", "bytes 0-5/6"}})), "bytes 0-5/6");
  EXPECT_EQ(upstream_content_range(head({{"Content-Range", "bytes 0-5\r/6"}})), "");
  EXPECT_EQ(upstream_accept_ranges(head({})), "bytes");
  EXPECT_EQ(upstream_accept_ranges(head({{"Accept-Ranges", "none"}})), "none");
  EXPECT_EQ(upstream_accept_ranges(head({{"Accept-Ranges", ""}})), "");
  EXPECT_EQ(upstream_accept_ranges(head({{"Accept-Ranges", "bytes\rX: 1"}})), "bytes");
}

}  // namespace
}  // namespace corvane::proxy
