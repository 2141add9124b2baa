#include "exchange.hpp"

#include <algorithm>
#include <optional>

namespace corvane::fake_cloud {
namespace {

std::string percent_decode(const std::string& text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      decoded.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      decoded.push_back(text[i] == '+' ? ' ' : text[i]);
    }
  }
  return decoded;
}

// The raw "key=value" pair of the query, or nothing.
std::optional<std::string> query_pair(const std::string& target, const std::string& key) {
  const auto query = target.find('?');
  if (query == std::string::npos) return std::nullopt;
  std::size_t at = query + 1;
  while (at < target.size()) {
    const auto end = std::min(target.find('&', at), target.size());
    auto pair = target.substr(at, end - at);
    if (pair == key || pair.starts_with(key + "=")) return pair;
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string Request::query(const std::string& key) const {
  const auto pair = query_pair(target, key);
  if (!pair || pair->size() <= key.size()) return {};
  return percent_decode(pair->substr(key.size() + 1));
}

bool Request::has_query(const std::string& key) const { return query_pair(target, key).has_value(); }

}  // namespace corvane::fake_cloud
