#pragma once
// The service socket's connection cap. Clients that have sent nothing yet are kept in the order
// they came, and when the cap is reached the oldest of them gives way to the new client, so
// silent connections cannot lock every other client out while the one that is mid-request,
// being answered or subscribed keeps its place. No I/O of its own: each connection says how it
// is closed.

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace corvane::service_ipc {

class ClientSlots;

// One connection's place under the cap, given back when it is destroyed.
class ClientHold {
 public:
  ~ClientHold();
  ClientHold(const ClientHold&) = delete;
  ClientHold& operator=(const ClientHold&) = delete;

  // The client sent its first bytes (or closed its side): it no longer gives way to others.
  void heard_from();

 private:
  friend class ClientSlots;
  ClientHold(ClientSlots& slots, std::function<void()> close) : slots_(slots), close_(std::move(close)) {}

  ClientSlots& slots_;
  const std::function<void()> close_;
  // Guarded by the slots' mutex.
  bool silent_ = true;
  std::list<ClientHold*>::iterator silent_place_;  // while silent
};

class ClientSlots {
 public:
  explicit ClientSlots(std::size_t max_connections) : max_connections_(max_connections) {}
  ClientSlots(const ClientSlots&) = delete;
  ClientSlots& operator=(const ClientSlots&) = delete;

  // A place for a new client, or none when every slot is taken by a client that has spoken.
  // `close` ends the connection from any thread; it is called, outside the lock, on the oldest
  // silent client when that one gives way, and the evicted client keeps its place until its
  // hold is destroyed.
  std::unique_ptr<ClientHold> admit(std::function<void()> close);

 private:
  friend class ClientHold;
  void leave_silence_locked(ClientHold& hold);
  void release(ClientHold& hold);

  const std::size_t max_connections_;
  std::mutex mutex_;
  // Guarded by mutex_.
  std::size_t open_ = 0;
  // The clients that have sent nothing yet, oldest first.
  std::list<ClientHold*> silent_;
};

}  // namespace corvane::service_ipc
