#pragma once
// The access token a process holds in memory: the text and the moment until which it may be
// served (55 minutes after it was stored, whatever the token's own expiry claim says). The store
// is shared by reference counting between the tasks that write it (refresh, adoption) and those
// that read it (the socket, uploads); its lock is held only to copy in or out.

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/time.hpp"

namespace corvane::auth {

inline constexpr std::chrono::seconds kLiveTokenServeFor{3300};

struct LiveToken {
  std::string token;
  time::SteadyTime serve_until;
};

class LiveTokenStore {
 public:
  explicit LiveTokenStore(const time::Clock& clock = time::system_clock()) : clock_(clock) {}
  LiveTokenStore(const LiveTokenStore&) = delete;
  LiveTokenStore& operator=(const LiveTokenStore&) = delete;

  // Replaces any token held; it may be served for the next 3300 s.
  void store(std::string_view token);
  void clear();
  std::optional<LiveToken> snapshot() const;
  // A token is held and its serve-until moment lies ahead.
  bool has_live_access() const;
  const time::Clock& clock() const { return clock_; }

 private:
  const time::Clock& clock_;
  mutable std::shared_mutex mutex_;
  std::optional<LiveToken> token_;
};

using LiveTokenHandle = std::shared_ptr<LiveTokenStore>;

// The held token while it may be served, is not blank and is presentable; a copy, untrimmed.
std::optional<std::string> valid_live_access(const LiveTokenStore& store);

}  // namespace corvane::auth
