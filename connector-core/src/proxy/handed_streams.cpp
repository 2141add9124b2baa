#include "proxy/handed_streams.hpp"

#include <algorithm>

#include "proxy/tokens.hpp"

namespace corvane::proxy {

void HandedStreams::hand(std::string_view renderer_id, std::string_view stream_url) {
  const std::optional<std::string> session_id = session_id_from_stream_url(stream_url);
  std::lock_guard lock(mutex_);
  std::optional<std::string> previous;
  if (const auto found = handed_.find(renderer_id); found != handed_.end()) {
    previous = std::move(found->second);
    handed_.erase(found);
  }
  if (session_id) {
    handed_.emplace(std::string(renderer_id), *session_id);
    // Handed again, it is wanted again.
    if (replaced_.erase(*session_id) != 0) std::erase(replaced_order_, *session_id);
  }
  if (!previous || previous == session_id) return;
  const bool still_handed =
      std::any_of(handed_.begin(), handed_.end(), [&](const auto& entry) { return entry.second == *previous; });
  if (still_handed || !replaced_.insert(*previous).second) return;
  replaced_order_.push_back(*previous);
  if (replaced_order_.size() > kReplacedCapacity) {
    replaced_.erase(replaced_order_.front());
    replaced_order_.pop_front();
  }
}

bool HandedStreams::is_replaced(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  return replaced_.contains(std::string(session_id));
}

}  // namespace corvane::proxy
