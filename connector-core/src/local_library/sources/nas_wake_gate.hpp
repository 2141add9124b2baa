#pragma once
// The wake gate of each network share: at most one wake of a share runs at a time, and the
// others wait for its end. The program keeps one set beside its engine handle.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvane::source_health::source_wake {

// One share's wake: at most one owner; others wait for its end.
class NasWakeGate {
 public:
  // Releases the gate when it goes, whatever ends the owner's attempt.
  class Claim {
   public:
    explicit Claim(std::shared_ptr<NasWakeGate> gate) : gate_(std::move(gate)) {}
    Claim(Claim&& other) noexcept = default;
    Claim& operator=(Claim&&) = delete;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();

   private:
    std::shared_ptr<NasWakeGate> gate_;
  };

  // Exactly one of simultaneous callers gets the claim.
  static std::optional<Claim> try_claim(const std::shared_ptr<NasWakeGate>& gate);
  // Waits until no wake is in flight (at once when none is); false when `limit` passed first.
  bool wait_idle(std::chrono::milliseconds limit = std::chrono::hours(24)) const;
  bool in_flight() const;

 private:
  void release();
  mutable std::mutex mutex_;  // guards in_flight_
  mutable std::condition_variable idle_;
  bool in_flight_ = false;
};

class ShareWakeGates {
 public:
  // The gate of a share key (server + "/" + share); created on first use, never removed.
  std::shared_ptr<NasWakeGate> gate_for(const std::string& share_key);

 private:
  std::mutex mutex_;  // guards gates_
  std::map<std::string, std::shared_ptr<NasWakeGate>> gates_;
};

}  // namespace corvane::source_health::source_wake
