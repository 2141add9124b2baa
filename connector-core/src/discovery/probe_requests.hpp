#pragma once
// Renderers that stopped answering what the connector itself asks them while they play or are
// paused (the transport monitor's polls). The UPnP keepalive probes each at once rather than at
// its turn, up to an interval away, so a renderer switched off in the middle of a track leaves
// the list as soon as its probes fail, as one on a quiet page does.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::keepalive {

class ProbeRequests {
 public:
  // Asks for a probe of the renderer; from any thread. Wakes the loop that listens.
  void request(std::string_view renderer_id);
  // The renderers asked for since the last take, each once.
  std::vector<std::string> take();
  // What wakes the loop that listens; nothing once it is handed an empty function. Called
  // under this record's lock: it must not ask for a probe itself.
  void listen(std::function<void()> wake);

 private:
  std::mutex mutex_;  // guards everything below
  std::vector<std::string> asked_;
  std::function<void()> wake_;
};

ProbeRequests& probe_requests_of(const app_state_lock::AppStateLock& state);

}  // namespace corvane::keepalive
