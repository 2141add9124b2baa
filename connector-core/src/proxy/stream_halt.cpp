#include "proxy/stream_halt.hpp"

namespace corvane::proxy::proxy_stream_halt {

StreamActiveGuard StreamHalts::begin_stream(std::string_view session_id) {
  {
    std::lock_guard lock(streams_mutex_);
    auto found = counts_.find(session_id);
    if (found == counts_.end()) found = counts_.emplace(std::string(session_id), 0).first;
    ++found->second;
  }
  return StreamActiveGuard(shared_from_this(), std::string(session_id));
}

void StreamHalts::end_stream(std::string_view session_id) {
  std::lock_guard lock(streams_mutex_);
  const auto found = counts_.find(session_id);
  if (found != counts_.end() && found->second > 0) --found->second;
}

StreamActiveGuard::~StreamActiveGuard() {
  if (halts_) halts_->end_stream(session_id_);
}

std::uint32_t StreamHalts::active_stream_count(std::string_view session_id) const {
  std::lock_guard lock(streams_mutex_);
  const auto found = counts_.find(session_id);
  return found == counts_.end() ? 0 : found->second;
}

void StreamHalts::request_session_halt(std::string_view session_id) {
  std::lock_guard lock(halted_mutex_);
  halted_.emplace(session_id);
}

bool StreamHalts::session_halt_requested(std::string_view session_id) const {
  std::lock_guard lock(halted_mutex_);
  return halted_.find(session_id) != halted_.end();
}

void StreamHalts::clear_session_halt(std::string_view session_id) {
  std::lock_guard lock(halted_mutex_);
  if (const auto found = halted_.find(session_id); found != halted_.end()) halted_.erase(found);
}

}  // namespace corvane::proxy::proxy_stream_halt
