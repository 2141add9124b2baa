#include "auth/adopt_once.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/base64.hpp"
#include "common/json.hpp"

namespace corvane::auth::auth_session_adopt::adopt_once {
namespace {

// Claims are small; a payload beyond this is not a token of ours.
constexpr std::size_t kMaxPayloadBytes = 64 * 1024;

}  // namespace

std::optional<std::uint64_t> access_jwt_exp(std::string_view token) {
  const auto first_dot = token.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(first_dot + 1);
  payload = payload.substr(0, payload.find('.'));
  if (payload.size() > kMaxPayloadBytes) return std::nullopt;
  const auto bytes = base64::decode_url_unpadded(payload);
  if (!bytes) return std::nullopt;
  const auto claims = json::parse_strict(*bytes, kMaxPayloadBytes);
  if (!claims || !claims->is_object()) return std::nullopt;
  const auto exp = claims->find("exp");
  if (exp == claims->end() || !exp->is_number_unsigned()) return std::nullopt;
  return exp->get<std::uint64_t>();
}

bool is_presentable_access_token(std::string_view token, const time::Clock& clock) {
  const std::string_view trimmed = ascii::trim(token);
  if (trimmed.empty()) return false;
  const auto exp = access_jwt_exp(trimmed);
  if (!exp) return true;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t claim = std::min(*exp, kMax);
  const std::uint64_t deadline = claim > kMax - kPresentableGraceSeconds ? kMax : claim + kPresentableGraceSeconds;
  const std::int64_t now = std::max<std::int64_t>(0, time::unix_seconds(clock.now_system()));
  return static_cast<std::uint64_t>(now) < deadline;
}

std::optional<std::string> select_presentable_access_token(const std::optional<std::string>& first,
                                                           const std::optional<std::string>& second,
                                                           const std::optional<std::string>& third,
                                                           const time::Clock& clock) {
  for (const auto* candidate : {&first, &second, &third}) {
    if (*candidate && is_presentable_access_token(**candidate, clock)) return std::string(ascii::trim(**candidate));
  }
  return std::nullopt;
}

}  // namespace corvane::auth::auth_session_adopt::adopt_once
