#pragma once
// ASCII text rules for protocol texts, ids and file names: only the 26 ASCII letters change
// case and only the named byte sets count as white space, whatever the process locale says
// (GTK sets the user's locale at start-up, and std::tolower/std::isspace would follow it).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::ascii {

// Space and tab: HTTP's and SSDP's optional white space, C's isblank.
inline constexpr std::string_view kBlank = " \t";
// Space, tab, carriage return and line feed: XML's white space, and what a line read from a
// peer may carry around a value.
inline constexpr std::string_view kBlankAndLineBreaks = " \t\r\n";
// Space, tab, line feed, vertical tab, form feed, carriage return: C's isspace in the "C" locale.
inline constexpr std::string_view kWhitespace = " \t\n\v\f\r";

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_in(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

std::string lower(std::string_view text);

// Equal, or starting/ending with the other text, when ASCII letters are compared without case.
bool iequals(std::string_view a, std::string_view b);
bool istarts_with(std::string_view text, std::string_view prefix);
bool iends_with(std::string_view text, std::string_view suffix);

// The text without the bytes of `set` at either end (trim) or at one end.
std::string_view trim(std::string_view text, std::string_view set = kWhitespace);
std::string_view trim_start(std::string_view text, std::string_view set = kWhitespace);
std::string_view trim_end(std::string_view text, std::string_view set = kWhitespace);

// Empty, or made only of bytes of `set`.
bool is_blank(std::string_view text, std::string_view set = kWhitespace);

// The `count` decimal digits at `text[at, at + count)` as a number; nothing when the text is
// shorter or any of them is not a digit. For the fixed-width fields of dates and times.
std::optional<int> digits_at(std::string_view text, std::size_t at, std::size_t count);

}  // namespace corvane::ascii
