#include "local_library/sources/nas_wake_gate.hpp"

namespace corvane::source_health::source_wake {

NasWakeGate::Claim::~Claim() {
  if (gate_) gate_->release();
}

std::optional<NasWakeGate::Claim> NasWakeGate::try_claim(const std::shared_ptr<NasWakeGate>& gate) {
  std::lock_guard lock(gate->mutex_);
  if (gate->in_flight_) return std::nullopt;
  gate->in_flight_ = true;
  return std::optional<Claim>(std::in_place, gate);
}

bool NasWakeGate::wait_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [&] { return !in_flight_; });
}

bool NasWakeGate::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

void NasWakeGate::release() {
  std::lock_guard lock(mutex_);
  in_flight_ = false;
  idle_.notify_all();
}

std::shared_ptr<NasWakeGate> ShareWakeGates::gate_for(const std::string& share_key) {
  std::lock_guard lock(mutex_);
  auto& gate = gates_[share_key];
  if (!gate) gate = std::make_shared<NasWakeGate>();
  return gate;
}

}  // namespace corvane::source_health::source_wake
