#pragma once
// The ASCII text rules that discovery and the registry apply to ids, addresses and device
// texts: blanks trimmed at both ends, ASCII letters lower-cased (other bytes kept).

#include <algorithm>
#include <string>
#include <string_view>

namespace corvane::discovery_text {

inline std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

inline std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

}  // namespace corvane::discovery_text
