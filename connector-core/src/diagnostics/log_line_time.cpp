#include "diagnostics/log_line_time.hpp"

#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "common/ascii.hpp"
#include "diagnostics/json_line_stamp.hpp"

namespace corvane::diagnostics_export {
namespace {

struct CivilTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int month_length(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// "YYYY-mm-dd?HH:MM:SS" at the front of `text`, `separators` naming the allowed date/time
// separators.
std::optional<CivilTime> read_civil(std::string_view text, std::string_view separators) {
  if (text.size() < 19) return std::nullopt;
  const auto year = ascii::digits_at(text, 0, 4), month = ascii::digits_at(text, 5, 2),
             day = ascii::digits_at(text, 8, 2), hour = ascii::digits_at(text, 11, 2),
             minute = ascii::digits_at(text, 14, 2), second = ascii::digits_at(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || separators.find(text[10]) == std::string_view::npos ||
      text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  if (*month < 1 || *month > 12 || *day < 1 || *day > month_length(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  return CivilTime{*year, *month, *day, *hour, *minute, *second};
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(int year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * static_cast<unsigned>(month + (month > 2 ? -3 : 9)) + 2) / 5 +
                               static_cast<unsigned>(day) - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

std::int64_t utc_seconds(const CivilTime& at) {
  return days_from_civil(at.year, at.month, at.day) * 86400 + at.hour * 3600 + at.minute * 60 + at.second;
}

// The text after an optional ".digits" fraction; nothing when the dot has no digit.
std::optional<std::string_view> skip_fraction(std::string_view rest) {
  if (rest.empty() || rest.front() != '.') return rest;
  std::size_t at = 1;
  while (at < rest.size() && ascii::is_digit(rest[at])) ++at;
  if (at == 1) return std::nullopt;
  return rest.substr(at);
}

// "+HH:MM" / "-HH:MM" as seconds east of UTC.
std::optional<std::int64_t> numeric_offset(std::string_view text) {
  if (text.size() != 6 || (text[0] != '+' && text[0] != '-') || text[3] != ':') return std::nullopt;
  const auto hours = ascii::digits_at(text, 1, 2), minutes = ascii::digits_at(text, 4, 2);
  if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
  const std::int64_t seconds = *hours * 3600 + *minutes * 60;
  return text[0] == '-' ? -seconds : seconds;
}

std::optional<std::int64_t> non_negative(std::int64_t seconds) {
  if (seconds < 0) return std::nullopt;
  return seconds;
}

// A local wall time maps to one instant only outside daylight-saving gaps and overlaps: both
// readings (standard and summer time) that survive the round trip must agree.
std::optional<std::int64_t> unique_local_instant(const CivilTime& at) {
  std::optional<std::int64_t> found;
  for (const int is_dst : {0, 1}) {
    std::tm fields{};
    fields.tm_year = at.year - 1900;
    fields.tm_mon = at.month - 1;
    fields.tm_mday = at.day;
    fields.tm_hour = at.hour;
    fields.tm_min = at.minute;
    fields.tm_sec = at.second;
    fields.tm_isdst = is_dst;
    const std::time_t instant = std::mktime(&fields);
    if (instant == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    if (localtime_r(&instant, &back) == nullptr) continue;
    if (back.tm_year != at.year - 1900 || back.tm_mon != at.month - 1 || back.tm_mday != at.day ||
        back.tm_hour != at.hour || back.tm_min != at.minute || back.tm_sec != at.second) {
      continue;
    }
    if (found && *found != instant) return std::nullopt;
    found = instant;
  }
  return found;
}

std::optional<std::int64_t> json_line_seconds(std::string_view line) {
  if (line.empty() || line.front() != '{') return std::nullopt;
  // Nearly every line of a diagnostic log is plain enough for the quick pass.
  if (const QuickStampScan quick = quick_top_level_stamp(line); quick.decided) {
    return quick.stamp ? rfc3339_unix_seconds(*quick.stamp) : std::nullopt;
  }
  const std::optional<std::string> ts = parsed_top_level_stamp(line);
  return ts ? rfc3339_unix_seconds(*ts) : std::nullopt;
}

// The connector log's form: "[tag:PID] [YYYY-mm-dd HH:MM:SS(.frac) +HH:MM] ...".
std::optional<std::int64_t> tagged_line_seconds(std::string_view trimmed) {
  if (trimmed.empty() || trimmed.front() != '[') return std::nullopt;
  const std::size_t tag_end = trimmed.find("] [");
  if (tag_end == std::string_view::npos) return std::nullopt;
  const std::string_view stamp = trimmed.substr(tag_end + 3);
  const auto civil = read_civil(stamp, " ");
  if (!civil) return std::nullopt;
  const auto after_fraction = skip_fraction(stamp.substr(19));
  if (!after_fraction || after_fraction->size() < 7 || after_fraction->front() != ' ') return std::nullopt;
  const auto offset = numeric_offset(after_fraction->substr(1, 6));
  if (!offset || after_fraction->substr(7, 1) != "]") return std::nullopt;
  return non_negative(utc_seconds(*civil) - *offset);
}

std::optional<std::int64_t> plain_line_seconds(std::string_view trimmed) {
  const auto civil = read_civil(trimmed, " ");
  if (!civil) return std::nullopt;
  return unique_local_instant(*civil);
}

}  // namespace

std::optional<std::int64_t> rfc3339_unix_seconds(std::string_view text) {
  const auto civil = read_civil(text, "Tt");
  if (!civil) return std::nullopt;
  const auto rest = skip_fraction(text.substr(19));
  if (!rest) return std::nullopt;
  std::int64_t offset = 0;
  if (*rest != "Z" && *rest != "z") {
    const auto numeric = numeric_offset(*rest);
    if (!numeric) return std::nullopt;
    offset = *numeric;
  }
  return non_negative(utc_seconds(*civil) - offset);
}

std::optional<std::int64_t> line_unix_seconds(std::string_view line) {
  if (const auto from_json = json_line_seconds(line)) return from_json;
  const std::string_view trimmed = ascii::trim(line);
  if (const auto tagged = tagged_line_seconds(trimmed)) return tagged;
  return plain_line_seconds(trimmed);
}

}  // namespace corvane::diagnostics_export
