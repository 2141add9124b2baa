#include "auth/auth_expiry.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace corvane::auth::auth_expiry {
namespace {

using nlohmann::json;

struct ExpiryCase {
  const char* value_json;
  std::optional<std::string> reason;  // nothing: acceptable
};

TEST(AuthExpiryTest, classifies_every_kind_of_expiry_value) {
  const ExpiryCase cases[] = {
      {"null", std::nullopt},
      {"1700000000", std::nullopt},
      {"1700000000000", std::nullopt},
      {"0", "expires_at unix out of range: 0"},
      {"-5", "expires_at unix out of range: -5"},
      {"4102444801000", "expires_at unix out of range: 4102444801000"},
      {"4102444800", std::nullopt},
      {"4102444801", "expires_at unix out of range: 4102444801"},
      {"31535999", "expires_at year 1970 out of range"},
      {"31536000", std::nullopt},
      {"18446744073709551615", "expires_at is not an integer"},
      {"1.5", "expires_at is not an integer"},
      {R"("2100-12-31T23:59:59Z")", std::nullopt},
      {R"("2024-02-29T12:00:00.123+02:00")", std::nullopt},
      {R"("1969-12-31T23:59:59+05:00")", "expires_at year 1969 out of range"},
      {R"("2101-01-01T00:00:00Z")", "expires_at year 2101 out of range"},
      {R"("  1700000000  ")", std::nullopt},
      {R"("+1700000000")", std::nullopt},
      {R"("-1")", "expires_at unix out of range: -1"},
      {R"("   ")", "expires_at is empty"},
      {R"("+")", R"(unparseable expires_at "+")"},
      {R"("+-5")", R"(unparseable expires_at "+-5")"},
      {R"("2023-02-29T00:00:00Z")", R"(unparseable expires_at "2023-02-29T00:00:00Z")"},
      {R"("2024-01-01T00:00:00")", R"(unparseable expires_at "2024-01-01T00:00:00")"},
      {R"(" soon\"\n")", R"(unparseable expires_at " soon\"\n")"},
      {"true", "expires_at must be RFC3339, unix seconds, or unix millis"},
      {"[1]", "expires_at must be RFC3339, unix seconds, or unix millis"},
      {"{}", "expires_at must be RFC3339, unix seconds, or unix millis"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_auth_expires_at(json::parse(c.value_json)), c.reason) << c.value_json;
  }
}

TEST(AuthExpiryTest, normalizes_milliseconds_to_seconds) {
  EXPECT_EQ(std::get<std::int64_t>(normalize_auth_expiry_unix(1700000000123)), 1700000000);
  EXPECT_EQ(std::get<std::int64_t>(normalize_auth_expiry_unix(1700000000)), 1700000000);
}

TEST(AuthExpiryTest, finds_the_snake_case_key_before_the_camel_case_one) {
  EXPECT_EQ(auth_json_expires_at_field(json{{"expires_at", 1}, {"expiresAt", 2}}), json(1));
  EXPECT_EQ(auth_json_expires_at_field(json{{"expiresAt", 2}}), json(2));
  EXPECT_EQ(auth_json_expires_at_field(json{{"expires_at", nullptr}}), json(nullptr));
  EXPECT_EQ(auth_json_expires_at_field(json{{"email", "a"}}), std::nullopt);
  EXPECT_EQ(auth_json_expires_at_field(json::array({1})), std::nullopt);
}

}  // namespace
}  // namespace corvane::auth::auth_expiry
