#pragma once
// Who holds the proxy's connection slots. Per client address it counts the connections still
// sending their request head and all open connections, it bounds the connections still sending
// their head in total, and it knows which replies wait on a client that stopped reading, so no
// host's idle or never-reading connections, nor many hosts' together, can take the slots of
// every other client. Plain bookkeeping over descriptors, no I/O of its own but the shutdown
// that ends an evicted connection.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace corvane::proxy {

// Half the slots: idle connections from however many addresses never hold the rest, which stay
// for the clients past their request head.
inline constexpr std::size_t kMaxIntakeConnections = 1024;

struct SlotLimits {
  // Connections past this many are refused, unless a stalled stream or, with the intake at its
  // bound, the oldest connection still sending its head can give way.
  std::size_t max_connections = 2048;
  // A host's share: once half the slots are taken, a host with this many connections still
  // sending their head gets no more; streams of a host holding more than this many
  // connections are the ones closed when slots run out.
  std::size_t per_address = 64;
  // Connections still sending their head, from all hosts together; a new one past this many
  // closes the one that has been sending its head longest.
  std::size_t max_intake = kMaxIntakeConnections;
};

class ConnectionSlots;

// One connection's slot, given back when the last owner lets go.
class SlotHold {
 public:
  ~SlotHold();
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;

  // The request head has arrived: the connection no longer counts as intake.
  void head_complete();
  // The reply waits for the client to take more bytes (true) or made progress (false).
  void waiting_for_client(bool waiting);
  // Gives the slot back now; the descriptor must still be open.
  void release();
  // The slots closed this connection to make room for another one.
  bool was_evicted() const;

 private:
  friend class ConnectionSlots;
  SlotHold(ConnectionSlots& slots, std::string address, int fd) : slots_(slots), address_(std::move(address)), fd_(fd) {}

  ConnectionSlots& slots_;
  const std::string address_;
  const int fd_;
  // Guarded by the slots' mutex.
  bool in_intake_ = true;
  bool released_ = false;
  bool evicted_ = false;
  std::list<SlotHold*>::iterator intake_place_;  // while in intake
  // steady_clock ticks since the reply last waited on a full socket; 0 while it flows.
  std::atomic<std::int64_t> waiting_since_{0};
};

class ConnectionSlots {
 public:
  explicit ConnectionSlots(SlotLimits limits) : limits_(limits) {}
  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;

  enum class Refusal { none, address_busy, full };
  struct Admission {
    std::unique_ptr<SlotHold> hold;  // empty when refused
    Refusal refusal = Refusal::none;
    bool evicted_stalled_stream = false;
    bool evicted_idle_intake = false;
  };

  // Takes a slot for a connection from `address` on descriptor `fd`. When the intake is at its
  // bound, the connection that has been sending its head longest is shut down to make room;
  // otherwise, when every slot is taken, the stream that has waited longest on a client that
  // stopped reading, among hosts holding more than their share.
  Admission admit(const std::string& address, int fd);

  std::size_t open_connections() const;
  std::size_t evictions() const { return evictions_.load(); }
  std::size_t intake_evictions() const { return intake_evictions_.load(); }

 private:
  friend class SlotHold;
  struct AddressCount {
    std::size_t intake = 0;
    std::size_t open = 0;
  };
  bool evict_longest_stalled_locked();
  void evict_oldest_intake_locked();
  void leave_intake_locked(SlotHold& hold);
  void release(SlotHold& hold);
  void leave_intake(SlotHold& hold);

  const SlotLimits limits_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::unordered_map<std::string, AddressCount> by_address_;
  std::unordered_set<SlotHold*> holds_;
  // The connections still sending their head, oldest first.
  std::list<SlotHold*> intake_order_;
  std::size_t open_ = 0;
  std::atomic<std::size_t> evictions_{0};
  std::atomic<std::size_t> intake_evictions_{0};
};

}  // namespace corvane::proxy
