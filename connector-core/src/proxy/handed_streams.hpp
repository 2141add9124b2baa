#pragma once
// Which stream each renderer was last handed by a play, and the relayed streams that a newer
// play replaced. A renderer may fetch the stream it was handed before once it has been given
// another (gmediarender does, as the new URI is set): for a replaced stream the proxy fetches
// nothing more from its origin, so a silent origin of an old play holds up no new one. The
// program's proxy runtime holds one, its listeners answer with it and the plays tell it.

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace corvane::proxy {

class HandedStreams {
 public:
  // The replaced sessions kept: the oldest are forgotten first.
  static constexpr std::size_t kReplacedCapacity = 256;

  // Renderer `renderer_id` is handed `stream_url`, a stream of the proxy or any other URL. The
  // session it was handed before is replaced, unless it is the same
  // or another renderer was handed it last too (one download for a group); a replaced session
  // handed again is served again.
  void hand(std::string_view renderer_id, std::string_view stream_url);
  bool is_replaced(std::string_view session_id) const;

 private:
  mutable std::mutex mutex_;  // guards everything below
  std::map<std::string, std::string, std::less<>> handed_;
  std::unordered_set<std::string> replaced_;
  std::deque<std::string> replaced_order_;  // oldest first
};

}  // namespace corvane::proxy
