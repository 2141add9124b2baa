#include "local_output/session_shared.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace corvane::local_output {

void SessionShared::set_end_reason(std::string reason) {
  std::lock_guard lock(reason_mutex_);
  if (end_reason_.empty()) end_reason_ = std::move(reason);
}

std::string SessionShared::end_reason() const {
  std::lock_guard lock(reason_mutex_);
  return end_reason_;
}

std::uint64_t SessionShared::prefill_target() const {
  const auto wanted = static_cast<std::uint64_t>(static_cast<double>(output_rate.load()) *
                                                std::max<std::uint32_t>(1, channels.load()) * prefill_seconds);
  return std::max<std::uint64_t>(1, std::min<std::uint64_t>(wanted, ring->capacity() / 4 * 3));
}

bool write_ring(SessionShared& session, std::span<const float> samples) {
  while (!samples.empty()) {
    if (session.is_stopping()) return false;
    const std::size_t taken = session.ring->write(samples);
    samples = samples.subspan(taken);
    if (session.buffering.load(std::memory_order_acquire) && session.ring->fill_level() >= session.prefill_target()) {
      session.buffering.store(false, std::memory_order_release);
    }
    if (taken == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace corvane::local_output
