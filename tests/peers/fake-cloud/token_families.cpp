#include "token_families.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/hash.hpp"
#include "common/random.hpp"

namespace corvane::fake_cloud {
namespace {

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string base64_url(std::string_view bytes) {
  std::string text = base64::encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return text;
}

// Twelve letters and digits: the shape of the hosted service's own refresh tokens.
std::string random_refresh_token() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<std::uint8_t, 12> bytes{};
  if (!random::fill_secure(bytes)) std::abort();
  std::string token;
  for (const auto byte : bytes) token.push_back(kAlphabet[byte % kAlphabet.size()]);
  return token;
}

}  // namespace

TokenFamilies::TokenFamilies(std::string signing_key, std::chrono::seconds default_life)
    : signing_key_(std::move(signing_key)), default_life_(default_life) {}

std::string TokenFamilies::create_family(const std::string& user_id, const std::string& email,
                                         std::optional<std::chrono::seconds> life) {
  const std::lock_guard lock(mutex_);
  families_.push_back(Family{user_id, email, life.value_or(default_life_)});
  return issue_refresh_token(families_.size() - 1);
}

RefreshOutcome TokenFamilies::refresh(const std::string& refresh_token, Rotation rotation) {
  const std::lock_guard lock(mutex_);
  const auto found = refresh_tokens_.find(refresh_token);
  if (found == refresh_tokens_.end()) return {};
  auto& family = families_[found->second.family];
  if (found->second.spent) {
    family.revoked = true;
    return {std::nullopt, Refusal::already_used};
  }
  if (family.revoked) return {};
  if (rotation == Rotation::keep_unrotated) return {issue_grant(found->second.family, "")};
  found->second.spent = true;
  std::string next(rotation == Rotation::corrupt ? std::string_view(kCorruptToken) : kControlBytesToken);
  if (rotation == Rotation::rotate) next = issue_refresh_token(found->second.family);
  return {issue_grant(found->second.family, next)};
}

bool TokenFamilies::is_live_access_token(const std::string& access_token) const {
  const std::lock_guard lock(mutex_);
  const auto found = access_tokens_.find(access_token);
  return found != access_tokens_.end() && found->second.expires_at > unix_seconds() &&
         !families_[found->second.family].revoked;
}

std::string TokenFamilies::issue_refresh_token(std::size_t family) {
  std::string token;
  do token = random_refresh_token();
  while (refresh_tokens_.contains(token));
  refresh_tokens_.emplace(token, RefreshToken{family});
  return token;
}

Grant TokenFamilies::issue_grant(std::size_t id, const std::string& next_token) {
  const auto& family = families_[id];
  const auto now = unix_seconds();
  Grant grant;
  grant.expires_in = family.life.count();
  grant.expires_at = now + grant.expires_in;
  grant.access_token = mint_jwt(family, id, now, grant.expires_at);
  grant.refresh_token = next_token;
  grant.user_id = family.user_id;
  grant.email = family.email;
  access_tokens_[grant.access_token] = AccessToken{id, grant.expires_at};
  return grant;
}

std::string TokenFamilies::mint_jwt(const Family& family, std::size_t id, std::int64_t issued_at,
                                    std::int64_t expires_at) const {
  const nlohmann::ordered_json header{{"alg", "HS256"}, {"typ", "JWT"}};
  // A random "jti" keeps two tokens issued in the same second apart.
  const nlohmann::ordered_json claims{{"aud", "authenticated"},      {"exp", expires_at},
                                      {"iat", issued_at},            {"sub", family.user_id},
                                      {"email", family.email},       {"role", "authenticated"},
                                      {"session_id", std::to_string(id)}, {"jti", random::uuid_v4_text()}};
  const auto signed_part = base64_url(header.dump()) + "." + base64_url(claims.dump());
  const auto signature = hash::hmac_sha256(signing_key_, signed_part);
  return signed_part + "." +
         base64_url(std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
}

}  // namespace corvane::fake_cloud
