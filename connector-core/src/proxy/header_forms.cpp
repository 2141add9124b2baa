#include "proxy/header_forms.hpp"

#include <algorithm>
#include <string_view>

namespace corvane::proxy {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_digits(std::string_view text) { return !text.empty() && std::ranges::all_of(text, is_digit); }

// The characters HTTP allows in a token.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool is_content_length_form(std::string_view value) { return is_digits(value); }

bool is_content_range_form(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return false;
  value.remove_prefix(kUnit.size());
  const auto slash = value.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view range = value.substr(0, slash);
  const std::string_view total = value.substr(slash + 1);
  if (range == "*") return is_digits(total);
  const auto dash = range.find('-');
  if (dash == std::string_view::npos) return false;
  return is_digits(range.substr(0, dash)) && is_digits(range.substr(dash + 1)) && (total == "*" || is_digits(total));
}

bool is_token_list_form(std::string_view value) {
  if (trim_spaces(value).empty()) return false;
  while (true) {
    const auto comma = value.find(',');
    const std::string_view item = trim_spaces(value.substr(0, comma));
    if (item.empty() || !std::ranges::all_of(item, is_token_char)) return false;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace corvane::proxy
