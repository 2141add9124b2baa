#pragma once
// The quick-tunnel client as a child process: a health loop on a thread of its own finds the
// client, starts it as `cloudflared tunnel --url http://127.0.0.1:<port>`, reads the public
// URL from its standard error into the caller's tunnel URL cell, and starts it again with
// growing pauses whenever it exits. Each program owns one TunnelSupervisor, so a process runs
// at most one loop; a stop kills the client, cuts a pause short and joins the loop.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "common/poison_mutex.hpp"
#include "proxy/port_state.hpp"
#include "remote/tunnel_pause_schedule.hpp"

namespace corvane::tunnel {

// How the health loop waits between starts; tests count the waits on a virtual clock.
class TunnelLoopWaits {
 public:
  virtual ~TunnelLoopWaits() = default;
  // Waits `duration`, or less when `stop` is requested first.
  virtual void pause(std::chrono::seconds duration, std::stop_token stop) = 0;
};

// Real waits on the steady clock.
class SteadyTunnelLoopWaits final : public TunnelLoopWaits {
 public:
  void pause(std::chrono::seconds duration, std::stop_token stop) override;
};

// Called on the health loop's thread with each URL the client reports.
using TunnelUrlCallback = std::function<void(const std::string& url)>;

struct TunnelSupervisorOptions {
  std::string quick_tunnel_domain;
  TunnelLoopWaits* waits = nullptr;  // the real waits when null
  // Announces each reported URL to the backend without waiting; may be empty.
  TunnelUrlCallback announce;
};

// The running client: its pid, while the loop has not reaped it.
using TunnelProcessCell = PoisonMutex<std::optional<pid_t>>;

class TunnelSupervisor {
 public:
  explicit TunnelSupervisor(TunnelSupervisorOptions options);
  ~TunnelSupervisor();
  TunnelSupervisor(const TunnelSupervisor&) = delete;
  TunnelSupervisor& operator=(const TunnelSupervisor&) = delete;

  // Sweeps stale clients and starts the health loop on `port`, unless a loop runs already.
  // Answers whether this call started one. `callback` may be empty.
  bool spawn_tunnel(std::uint16_t port, std::shared_ptr<proxy::TunnelUrlHolder> url_cell,
                    TunnelUrlCallback callback);

  // Stops the loop: kills and reaps the client, cuts a pause short, joins the thread. The URL
  // cell is emptied by the loop as the client's output ends. A later spawn_tunnel starts anew.
  void shutdown_tunnel();

  bool is_running() const { return loop_active_.load(); }
  std::optional<pid_t> client_pid();

 private:
  void run_health_loop(std::stop_token stop, std::uint16_t port, std::shared_ptr<proxy::TunnelUrlHolder> url_cell,
                       TunnelUrlCallback callback);
  TunnelRunSummary read_client_output(int stderr_fd, std::stop_token stop, proxy::TunnelUrlHolder& url_cell,
                                      const TunnelUrlCallback& callback, std::chrono::seconds& pause);
  void reap_client_in_cell(pid_t pid, bool kill_first);

  TunnelSupervisorOptions options_;
  // Before waits_, which names it when the options bring no waits of their own.
  SteadyTunnelLoopWaits steady_waits_;
  TunnelLoopWaits& waits_;
  TunnelProcessCell process_cell_;
  std::atomic<bool> loop_active_{false};
  std::mutex loop_mutex_;  // guards loop_ across start and stop
  std::jthread loop_;
};

}  // namespace corvane::tunnel
