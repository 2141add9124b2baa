#pragma once
// Pausing the maker's own renderers, which break when stopped: when their SOAP Pause does not
// work, the proxy stops sending their stream instead. Two registries: which renderers are held
// (with the proxy session and the position latched at pause), and whether a renderer's SOAP
// Pause was seen to work. The program's transport side holds them.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::proxy::proxy_stream_halt {
class StreamHalts;
}

namespace corvane::local_hold_pause {

enum class SoapPauseProbe : std::uint8_t { NotProbed = 0, Works = 1, Fails = 2 };

struct HoldState {
  std::string session_id;
  std::optional<std::uint64_t> latched_ms;
  // Where the session's halt stands: the proxy runtime of the state that paused.
  std::shared_ptr<proxy::proxy_stream_halt::StreamHalts> halts;
};

// "<CurrentTransportState>PAUSED_PLAYBACK</CurrentTransportState>..." (143 bytes): the
// transport-info answer of a held renderer.
inline constexpr std::string_view kHeldPauseAnswer =
    "<CurrentTransportState>PAUSED_PLAYBACK</CurrentTransportState><CurrentTransportStatus>OK</"
    "CurrentTransportStatus><CurrentSpeed>1</CurrentSpeed>";

// Safe from any thread, with or without the state lock.
class LocalHolds {
 public:
  SoapPauseProbe probe_state(std::string_view renderer_id) const;
  void remember_probe(std::string_view renderer_id, bool succeeded);
  // Whole seconds of a latched position of at least 1000 ms.
  std::optional<std::uint32_t> latched_seek_seconds(std::string_view renderer_id) const;
  // Inserts or replaces the renderer's hold.
  void hold(std::string_view renderer_id, HoldState state);
  // Removes the probe and hold records and lifts the held session's halt.
  void clear_renderer_session(std::string_view renderer_id);
  bool is_active(std::string_view renderer_id) const;

 private:
  mutable std::mutex hold_mutex_;
  std::map<std::string, HoldState, std::less<>> holds_;  // guarded by hold_mutex_
  mutable std::mutex probe_mutex_;
  std::map<std::string, SoapPauseProbe, std::less<>> probes_;  // guarded by probe_mutex_
};

}  // namespace corvane::local_hold_pause
