#include "auth/live_token.hpp"

#include <mutex>

#include "auth/adopt_once.hpp"
#include "common/ascii.hpp"

namespace corvane::auth {

void LiveTokenStore::store(std::string_view token) {
  LiveToken next{std::string(token), clock_.now_steady() + kLiveTokenServeFor};
  const std::unique_lock lock(mutex_);
  token_ = std::move(next);
}

void LiveTokenStore::clear() {
  const std::unique_lock lock(mutex_);
  token_.reset();
}

std::optional<LiveToken> LiveTokenStore::snapshot() const {
  const std::shared_lock lock(mutex_);
  return token_;
}

bool LiveTokenStore::has_live_access() const {
  const auto held = snapshot();
  return held && clock_.now_steady() < held->serve_until;
}

std::optional<std::string> valid_live_access(const LiveTokenStore& store) {
  auto held = store.snapshot();
  if (!held) return std::nullopt;
  if (store.clock().now_steady() >= held->serve_until) return std::nullopt;
  if (ascii::trim(held->token).empty()) return std::nullopt;
  if (!auth_session_adopt::adopt_once::is_presentable_access_token(held->token, store.clock())) return std::nullopt;
  return std::move(held->token);
}

}  // namespace corvane::auth
