#pragma once
// How many streams of each session are being served right now, and which sessions have been
// asked to stop relaying (a pause that holds the renderer's stream).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::proxy::proxy_stream_halt {

// One stream being served; its end lowers the session's count.
class StreamActiveGuard {
 public:
  explicit StreamActiveGuard(std::string session_id) : session_id_(std::move(session_id)) {}
  ~StreamActiveGuard();
  StreamActiveGuard(StreamActiveGuard&& other) noexcept
      : session_id_(std::move(other.session_id_)), active_(std::exchange(other.active_, false)) {}
  StreamActiveGuard(const StreamActiveGuard&) = delete;
  StreamActiveGuard& operator=(const StreamActiveGuard&) = delete;
  StreamActiveGuard& operator=(StreamActiveGuard&&) = delete;

 private:
  std::string session_id_;
  bool active_ = true;
};

[[nodiscard]] StreamActiveGuard begin_stream(std::string_view session_id);
std::uint32_t active_stream_count(std::string_view session_id);

void request_session_halt(std::string_view session_id);
bool session_halt_requested(std::string_view session_id);
void clear_session_halt(std::string_view session_id);

}  // namespace corvane::proxy::proxy_stream_halt
