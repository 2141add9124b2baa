#pragma once
// The sample ring between one producer and the device writer: a fixed array of float samples
// (interleaved frames) with two ever-growing counters. Neither side locks, allocates or waits.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace corvane::local_output {

inline constexpr std::size_t kEngineRingSamples = 2'880'000;

class RingBuffer {
 public:
  explicit RingBuffer(std::size_t capacity);

  // Producer: copies as many samples as fit; returns how many (0 when full).
  std::size_t write(std::span<const float> samples);
  // Consumer: up to out.size() samples; returns how many.
  std::size_t read(std::span<float> out);

  std::size_t capacity() const { return capacity_; }
  std::uint64_t fill_level() const;
  std::uint64_t total_written() const { return total_written_.load(std::memory_order_acquire); }
  std::uint64_t total_read() const { return total_read_.load(std::memory_order_acquire); }
  bool is_drained() const { return total_written() == total_read(); }

 private:
  std::size_t capacity_;
  std::unique_ptr<float[]> data_;
  std::atomic<std::uint64_t> total_written_{0};  // stored by the producer only
  std::atomic<std::uint64_t> total_read_{0};     // stored by the consumer only
};

}  // namespace corvane::local_output
