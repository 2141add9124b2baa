#pragma once
// The service socket "corvane.sock": a listener rebound in generations (after a channel reset
// or a failed bind), one task per connection, one request line each, and subscriptions that
// stream events. Only clients of this user get through; lines, reads and connections are
// bounded.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

#include "event_fan_out.hpp"
#include "ipc_commands.hpp"

namespace corvane::transport_events {
class TransportEventDelivery;
}
namespace corvane::runtime {
class Runtime;
}

namespace corvane::service_ipc {

struct IpcServerLimits {
  std::size_t max_request_bytes = 64 * 1024;
  std::chrono::milliseconds request_read_limit{10'000};
  std::size_t max_connections = 512;
  // How often a generation looks for a channel reset request, how long the socket path stays
  // empty between generations (after a reset, after a failed bind).
  std::chrono::milliseconds reset_check_interval{5'000};
  std::chrono::milliseconds rebind_after_reset{100};
  std::chrono::milliseconds rebind_after_failed_bind{1'000};
  // The health probe: its first ping after the start's wait and one period, then one ping a
  // period after the previous one, each with its own reply limit.
  std::chrono::milliseconds probe_start_wait{2'000};
  std::chrono::milliseconds probe_period{15'000};
  std::chrono::milliseconds probe_reply_limit{2'000};
};

// The replies one server is working out or writing: the shutdown lets them finish
// ("prepare_shutdown" is answered while the service stops).
class RepliesInFlight {
 public:
  // Counts one reply for as long as it lives.
  class Hold {
   public:
    explicit Hold(RepliesInFlight& replies);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    RepliesInFlight& replies_;
  };

  // Blocks until no reply is being worked out or written, at most `limit`.
  void wait_for_none(std::chrono::milliseconds limit) const;

 private:
  std::atomic<int> count_{0};
};

// Starts the supervised listener and the socket health probe on the runtime; returns at once,
// with the server's replies in flight. Subscribers' event lines are written on `fan_out`, which
// the caller stops on its way out.
std::shared_ptr<const RepliesInFlight> start_ipc_server(runtime::Runtime& runtime, IpcContext context,
                                                        std::shared_ptr<EventFanOut> fan_out,
                                                        IpcServerLimits limits = {});

// Hands the events queued while nobody subscribed to the subscribers, oldest first.
void flush_pending_forwards(transport_events::TransportEventDelivery& delivery, ipc::EventSubscribers& subscribers);

}  // namespace corvane::service_ipc
