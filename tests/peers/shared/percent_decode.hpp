#pragma once
// Percent-decoding of the query values fake peers read from a request target.

#include <cstddef>
#include <string>

namespace corvane::peers {

// Whether '+' stands for a space, as in a form-encoded query, or for itself.
enum class PlusIs { space, plus };

inline std::string percent_decode(const std::string& text, PlusIs plus) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      decoded.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      decoded.push_back(text[i] == '+' && plus == PlusIs::space ? ' ' : text[i]);
    }
  }
  return decoded;
}

}  // namespace corvane::peers
