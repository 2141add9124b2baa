#include "common/net_errors.hpp"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace corvane::net_errors {
namespace {

TEST(NetErrors, os_errors_carry_the_phrase_the_retry_rules_search_for) {
  struct Case {
    int error_number;
    std::string_view expected_phrase;
  };
  const Case cases[] = {
      {ECONNREFUSED, "connection refused"}, {ECONNRESET, "connection reset"},
      {ECONNABORTED, "connection reset"},   {ENETRESET, "connection reset"},
      {ETIMEDOUT, "timed out"},             {EPIPE, "broken pipe"},
  };
  for (const Case& c : cases) {
    const std::string text = io_error_text(c.error_number);
    EXPECT_EQ(text, std::string(c.expected_phrase) + " (os error " + std::to_string(c.error_number) + ")");
  }
}

TEST(NetErrors, os_errors_outside_the_table_keep_the_system_words_and_no_phrase) {
  EXPECT_EQ(condition_for_errno(EHOSTUNREACH), Condition::Other);
  const std::string text = io_error_text(EHOSTUNREACH);
  EXPECT_EQ(text, "No route to host (os error " + std::to_string(EHOSTUNREACH) + ")");
}

TEST(NetErrors, every_condition_has_its_own_phrase) {
  struct Case {
    Condition condition;
    std::string_view expected;
  };
  const Case cases[] = {
      {Condition::ConnectionRefused, "connection refused"},
      {Condition::ConnectionReset, "connection reset"},
      {Condition::TimedOut, "timed out"},
      {Condition::BrokenPipe, "broken pipe"},
      {Condition::EarlyEof, "early eof"},
      {Condition::DnsFailure, "dns error"},
      {Condition::InvalidUrl, "invalid url"},
      {Condition::RelativeUrlWithoutBase, "relative url without a base"},
      {Condition::Other, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(phrase(c.condition), c.expected);
}

TEST(NetErrors, composed_texts_keep_the_phrases_where_the_condition_happened) {
  EXPECT_EQ(condition_text(Condition::DnsFailure, "Name or service not known"),
            "dns error: Name or service not known");
  EXPECT_EQ(condition_text(Condition::EarlyEof), "early eof");
  EXPECT_EQ(condition_text(Condition::Other, "something odd"), "something odd");
  EXPECT_EQ(sending_request_error("http://10.0.0.5:1400/ctl", io_error_text(ECONNREFUSED)),
            "error sending request for url (http://10.0.0.5:1400/ctl): connection refused (os error " +
                std::to_string(ECONNREFUSED) + ")");
  EXPECT_EQ(builder_error(phrase(Condition::RelativeUrlWithoutBase)),
            "builder error: relative url without a base");
}

}  // namespace
}  // namespace corvane::net_errors
