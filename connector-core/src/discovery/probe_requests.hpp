#pragma once
// Renderers the UPnP keepalive is to probe at once rather than at their turn, up to an interval
// away: one that stopped answering its transport monitor's polls, and one just paused, whose
// monitor the pause ended. A renderer switched off in the middle of a track, or while paused,
// then leaves the list as soon as its probes fail.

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
