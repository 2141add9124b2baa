#include "exchange.hpp"

#include <algorithm>
#include <optional>

#include "shared/percent_decode.hpp"

namespace corvane::fake_cloud {
namespace {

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
  return peers::percent_decode(pair->substr(key.size() + 1), peers::PlusIs::space);
}

bool Request::has_query(const std::string& key) const { return query_pair(target, key).has_value(); }

}  // namespace corvane::fake_cloud
