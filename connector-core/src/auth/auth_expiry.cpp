#include "auth/auth_expiry.hpp"

#include <charconv>
#include <chrono>
#include <limits>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "lib/icu/unicode_text.hpp"

namespace corvane::auth::auth_expiry {
namespace {

constexpr int kEarliestYear = 1971;
constexpr int kLatestYear = 2100;

bool is_year_in_range(long long year) { return year >= kEarliestYear && year <= kLatestYear; }

std::string year_out_of_range(long long year) { return fmt::format("expires_at year {} out of range", year); }

std::optional<std::string> reason_of(const std::variant<std::int64_t, std::string>& normalized) {
  if (const auto* reason = std::get_if<std::string>(&normalized)) return *reason;
  return std::nullopt;
}

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// The year of an RFC 3339 date-time ("2024-05-01T12:00:00.5+02:00"), as written in its own
// offset; nothing when the text is not one.
std::optional<int> rfc3339_year(std::string_view text) {
  const auto year = ascii::digits_at(text, 0, 4);
  const auto month = ascii::digits_at(text, 5, 2);
  const auto day = ascii::digits_at(text, 8, 2);
  const auto hour = ascii::digits_at(text, 11, 2);
  const auto minute = ascii::digits_at(text, 14, 2);
  const auto second = ascii::digits_at(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    const std::size_t first_digit = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == first_digit) return std::nullopt;
  }
  const std::string_view offset = text.substr(at);
  if (offset == "Z" || offset == "z") return *year;
  if (offset.size() != 6 || (offset[0] != '+' && offset[0] != '-') || offset[3] != ':') return std::nullopt;
  const auto offset_hours = ascii::digits_at(offset, 1, 2);
  const auto offset_minutes = ascii::digits_at(offset, 4, 2);
  if (!offset_hours || !offset_minutes || *offset_hours > 23 || *offset_minutes > 59) return std::nullopt;
  return *year;
}

// A decimal integer with an optional sign that fits 64 bits.
std::optional<std::int64_t> decimal_integer(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The text quoted as a debug form: backslash, quote and control characters escaped.
std::string quoted_debug_form(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          quoted += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          quoted += c;
        }
    }
  }
  quoted += '"';
  return quoted;
}

std::optional<std::string> classify_expiry_text(const std::string& text) {
  const std::string_view trimmed = icu::trim_white_space(text);
  if (trimmed.empty()) return "expires_at is empty";
  if (const auto year = rfc3339_year(trimmed)) {
    if (is_year_in_range(*year)) return std::nullopt;
    return year_out_of_range(*year);
  }
  if (const auto number = decimal_integer(trimmed)) return reason_of(normalize_auth_expiry_unix(*number));
  return fmt::format("unparseable expires_at {}", quoted_debug_form(text));
}

}  // namespace

std::optional<nlohmann::json> auth_json_expires_at_field(const nlohmann::json& file) {
  if (!file.is_object()) return std::nullopt;
  for (const char* key : {"expires_at", "expiresAt"}) {
    if (const auto found = file.find(key); found != file.end()) return *found;
  }
  return std::nullopt;
}

std::optional<std::string> classify_auth_expires_at(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return std::nullopt;
    case nlohmann::json::value_t::number_integer:
      return reason_of(normalize_auth_expiry_unix(value.get<std::int64_t>()));
    case nlohmann::json::value_t::number_unsigned:
      if (value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return reason_of(normalize_auth_expiry_unix(value.get<std::int64_t>()));
      }
      return "expires_at is not an integer";
    case nlohmann::json::value_t::number_float:
      return "expires_at is not an integer";
    case nlohmann::json::value_t::string:
      return classify_expiry_text(value.get_ref<const std::string&>());
    default:
      return "expires_at must be RFC3339, unix seconds, or unix millis";
  }
}

std::variant<std::int64_t, std::string> normalize_auth_expiry_unix(std::int64_t value) {
  const std::int64_t seconds = value >= kFirstMillisecondsValue ? value / 1000 : value;
  if (seconds < 1 || seconds > kLatestExpiryUnix) return fmt::format("expires_at unix out of range: {}", value);
  const std::chrono::sys_days day{std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds{std::chrono::seconds{seconds}})};
  const int year = static_cast<int>(std::chrono::year_month_day{day}.year());
  if (!is_year_in_range(year)) return year_out_of_range(year);
  return seconds;
}

}  // namespace corvane::auth::auth_expiry
