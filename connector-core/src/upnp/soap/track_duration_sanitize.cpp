#include "upnp/soap/track_duration_sanitize.hpp"

#include <charconv>
#include <string>
#include <vector>

#include "common/ascii.hpp"
#include "logging/logging.hpp"

namespace corvane::soap::track_duration_sanitize {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::soap::track_duration_sanitize";

// Unsigned decimal with an optional leading "+"; 0 when the text is anything else.
std::uint64_t parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

std::uint64_t parse_upnp_time_ms(std::string_view text) {
  text = ascii::trim(text);
  if (text.empty() || text == "NOT_IMPLEMENTED") return 0;
  const auto parts = split(text, ':');
  if (parts.size() < 3) return 0;
  const auto hours = parse_unsigned(parts[0]);
  if (hours >= 13) {
    CORVANE_LOG_INFO(kTarget, "[duration] rejected sentinel UPnP time hours={}", hours);
    return 0;
  }
  const auto minutes = parse_unsigned(parts[1]);
  const auto seconds_parts = split(parts[2], '.');
  const auto seconds = parse_unsigned(seconds_parts[0]);
  std::uint64_t milliseconds = 0;
  if (seconds_parts.size() > 1) {
    std::string fraction(seconds_parts[1].substr(0, 3));
    fraction.resize(3, '0');
    milliseconds = parse_unsigned(fraction);
  }
  // Huge minute or second fields must not wrap around into a plausible total.
  constexpr std::uint64_t kLimit = 36'001'000;
  if (minutes > kLimit || seconds > kLimit) return 0;
  const auto total = hours * 3'600'000 + minutes * 60'000 + seconds * 1'000 + milliseconds;
  return total >= 1'000 && total < kLimit ? total : 0;
}

}  // namespace corvane::soap::track_duration_sanitize
