#pragma once
// The service's event subscribers: socket clients that sent "subscribe_events" and receive
// every broadcast event as one JSON line {"event","payload"}. Each subscriber has a bounded
// queue; one that falls too far behind is dropped rather than growing without end. The service
// owns the one set of them its socket server fills and its code broadcasts to.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane::ipc {

using EventLine = std::shared_ptr<const std::string>;

inline constexpr std::size_t kSubscriberQueueLines = 4096;

// One subscriber's queue, fed by broadcasts from any thread and emptied by one writer. `wake`
// is called when a line arrives for an idle writer, and after close(); it must not block and
// never sends itself, so a broadcast to many subscribers only queues and leaves each socket
// write to its writer. The writer takes lines until take_all() finds none, which leaves it idle
// again: the next push wakes it once more.
class SubscriberQueue {
 public:
  SubscriberQueue(std::size_t capacity, std::function<void()> wake);

  // False when closed, or when full: a full queue closes itself (the laggard is dropped).
  bool push(EventLine line);
  // Every queued line, oldest first, in place of what `into` held (its storage is kept for the
  // next lines). Empty when none are left: the writer is idle from then on.
  void take_all(std::vector<EventLine>& into);
  std::vector<EventLine> take_all();
  void close();
  bool closed() const;
  std::uint64_t dropped_for_overflow() const;

 private:
  std::size_t capacity_;
  std::function<void()> wake_;
  mutable std::mutex mutex_;
  std::vector<EventLine> lines_;  // guarded by mutex_
  bool writer_awake_ = false;     // guarded by mutex_
  bool closed_ = false;           // guarded by mutex_
  std::uint64_t overflows_ = 0;   // guarded by mutex_
};

// {"event","payload"} in that order, compact, with its line feed. The payload text must be
// one JSON value (as a serialiser wrote it).
std::string event_line(std::string_view event, std::string_view payload_json);
// The open subscribers. A broadcast takes the current list under the lock and pushes outside
// it; a change of subscribers builds a new list, so a broadcast neither copies the list nor
// allocates. Safe from any thread; nothing blocks.
class EventSubscribers {
 public:
  EventSubscribers();

  std::uint64_t register_subscriber(std::shared_ptr<SubscriberQueue> queue);
  void unregister_subscriber(std::uint64_t id);
  // The open subscribers (closed ones are dropped on the way).
  std::size_t count();

  // Queues the line, one buffer shared by all, on every open subscriber; true when one took it.
  bool broadcast_line(const EventLine& line);
  bool broadcast_transport_event(std::string_view event, const nlohmann::json& payload);
  bool broadcast_transport_event_text(std::string_view event, std::string_view payload_json);

 private:
  struct Subscriber {
    std::uint64_t id = 0;
    std::shared_ptr<SubscriberQueue> queue;
  };
  using SubscriberList = std::vector<Subscriber>;

  // Keeps the open subscribers for which `keep` holds, adds `added`; the new list's size.
  std::size_t rebuild_locked(const std::function<bool(const Subscriber&)>& keep,
                             std::optional<Subscriber> added = std::nullopt);

  std::mutex mutex_;
  std::shared_ptr<const SubscriberList> subscribers_;  // guarded by mutex_
  std::uint64_t next_id_ = 1;                          // guarded by mutex_
};

struct RelayEvent {
  std::string event;
  std::string payload_json;  // compact
};
// "relay_event " and a JSON object with a text `event` (an absent `payload` is {}), nothing
// else after it but white space.
std::optional<RelayEvent> parse_relay_event(std::string_view line);

}  // namespace corvane::ipc
