#pragma once
// How many streams of each session are being served right now, and which sessions have been
// asked to stop relaying (a pause that holds the renderer's stream). The proxy's runtime holds
// the one set of a program, its listeners serve with it and the pause holds through it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace corvane::proxy::proxy_stream_halt {

class StreamHalts;

// One stream being served; its end lowers the session's count.
class StreamActiveGuard {
 public:
  StreamActiveGuard(std::shared_ptr<StreamHalts> halts, std::string session_id)
      : halts_(std::move(halts)), session_id_(std::move(session_id)) {}
  ~StreamActiveGuard();
  StreamActiveGuard(StreamActiveGuard&& other) noexcept = default;
  StreamActiveGuard(const StreamActiveGuard&) = delete;
  StreamActiveGuard& operator=(const StreamActiveGuard&) = delete;
  StreamActiveGuard& operator=(StreamActiveGuard&&) = delete;

 private:
  // Null once moved from.
  std::shared_ptr<StreamHalts> halts_;
  std::string session_id_;
};

class StreamHalts : public std::enable_shared_from_this<StreamHalts> {
 public:
  // Lives in a shared pointer: each guard keeps its set alive.
  [[nodiscard]] StreamActiveGuard begin_stream(std::string_view session_id);
  std::uint32_t active_stream_count(std::string_view session_id) const;

  void request_session_halt(std::string_view session_id);
  bool session_halt_requested(std::string_view session_id) const;
  void clear_session_halt(std::string_view session_id);

 private:
  friend class StreamActiveGuard;
  void end_stream(std::string_view session_id);

  // Heterogeneous lookup so the per-chunk halt test allocates nothing.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  // Plain mutexes: every step here is one map or set operation that cannot throw half-way
  // through a change, so there is nothing a poisoned state would protect.
  mutable std::mutex streams_mutex_;
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> counts_;  // guarded by streams_mutex_
  mutable std::mutex halted_mutex_;
  std::unordered_set<std::string, TextHash, std::equal_to<>> halted_;  // guarded by halted_mutex_
};

}  // namespace corvane::proxy::proxy_stream_halt
