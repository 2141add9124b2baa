#include "corvane-local/scanner/mtime_tolerance.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/ascii.hpp"
#include "corvane-local/config.hpp"

namespace corvane::local::scanner::mtime_tolerance {
std::optional<std::int64_t> parse_rfc3339_ns(std::string_view text) {
  const auto year = ascii::digits_at(text, 0, 4), month = ascii::digits_at(text, 5, 2);
  const auto day = ascii::digits_at(text, 8, 2), hour = ascii::digits_at(text, 11, 2);
  const auto minute = ascii::digits_at(text, 14, 2), second = ascii::digits_at(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' ||
      text[7] != '-' || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') ||
      text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  std::size_t at = 19;
  std::int64_t fraction_ns = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::int64_t scale = 100000000;
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      fraction_ns += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  std::int64_t offset_seconds = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else {
    if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return std::nullopt;
    const int sign = text[at] == '-' ? -1 : 1;
    const auto offset_hours = ascii::digits_at(text, at + 1, 2);
    const auto offset_minutes = ascii::digits_at(text, at + 4, 2);
    if (!offset_hours || !offset_minutes || text[at + 3] != ':' || *offset_hours > 23 ||
        *offset_minutes > 59) {
      return std::nullopt;
    }
    offset_seconds = sign * (*offset_hours * 3600 + *offset_minutes * 60);
    at += 6;
  }
  if (at != text.size()) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  const std::int64_t seconds =
      days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_seconds;
  return seconds * 1'000'000'000 + fraction_ns;
}

bool mtimes_match_for_path(std::string_view stored, std::string_view current,
                           std::string_view path) {
  if (stored == current) return true;
  const auto stored_ns = parse_rfc3339_ns(stored);
  const auto current_ns = parse_rfc3339_ns(current);
  if (!stored_ns || !current_ns) return false;
  return mtimes_match_for_path(*stored_ns, *current_ns, path);
}

bool mtimes_match_for_path(std::int64_t stored_ns, std::int64_t current_ns, std::string_view path) {
  if (stored_ns == current_ns) return true;
  // Whole seconds, truncated toward zero.
  const std::int64_t whole_seconds = (stored_ns - current_ns) / 1'000'000'000;
  const std::int64_t tolerance = config::is_network_library_path(path) ? 6 : 3;
  return (whole_seconds < 0 ? -whole_seconds : whole_seconds) < tolerance;
}

}  // namespace corvane::local::scanner::mtime_tolerance
