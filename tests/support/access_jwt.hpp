#pragma once
// Access tokens shaped as the authentication service issues them, for the tests of what reads
// a token endpoint's answer.

#include <string>
#include <string_view>

#include "common/base64.hpp"

namespace corvane::auth_test {

// A JWT: an HS256 header, the payload {"sub": subject}, a fixed signature. Two subjects give
// two tokens; `subject` holds no quote.
inline std::string access_jwt(std::string_view subject) {
  const auto base64url = [](std::string_view bytes) {
    std::string text = base64::encode(bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return text;
  };
  return base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(R"({"sub":")" + std::string(subject) + R"("})") +
         ".c2lnbmF0dXJl";
}

}  // namespace corvane::auth_test
