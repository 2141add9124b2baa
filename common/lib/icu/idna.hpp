#pragma once
// Host names as IDNA (UTS #46) writes them for DNS, the processing URL parsers apply to a
// host with non-ASCII letters.

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane::icu {

// The ASCII form of a UTF-8 host name: mapped (capitals, full-width forms: "１２７．０．０．１" is
// "127.0.0.1"), then each label that stays non-ASCII in punycode ("xn--..."). Fails when IDNA
// refuses the name; hyphen placement and DNS lengths are not held against it, as URL parsers
// do not.
Result<std::string> host_to_ascii(std::string_view utf8_host);

}  // namespace corvane::icu
