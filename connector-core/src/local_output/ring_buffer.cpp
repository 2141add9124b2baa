#include "local_output/ring_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace corvane::local_output {

RingBuffer::RingBuffer(std::size_t capacity) : capacity_(std::max<std::size_t>(1, capacity)), data_(new float[capacity_]()) {}

std::uint64_t RingBuffer::fill_level() const { return total_written() - total_read(); }

std::size_t RingBuffer::write(std::span<const float> samples) {
  const std::uint64_t written = total_written_.load(std::memory_order_relaxed);
  const std::uint64_t read = total_read_.load(std::memory_order_acquire);
  const std::size_t free = capacity_ - static_cast<std::size_t>(written - read);
  const std::size_t count = std::min(free, samples.size());
  if (count == 0) return 0;
  const std::size_t start = static_cast<std::size_t>(written % capacity_);
  const std::size_t first = std::min(count, capacity_ - start);
  std::memcpy(data_.get() + start, samples.data(), first * sizeof(float));
  if (count > first) std::memcpy(data_.get(), samples.data() + first, (count - first) * sizeof(float));
  total_written_.store(written + count, std::memory_order_release);
  return count;
}

std::size_t RingBuffer::read(std::span<float> out) {
  const std::uint64_t read = total_read_.load(std::memory_order_relaxed);
  const std::uint64_t written = total_written_.load(std::memory_order_acquire);
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(written - read, out.size()));
  if (count == 0) return 0;
  const std::size_t start = static_cast<std::size_t>(read % capacity_);
  const std::size_t first = std::min(count, capacity_ - start);
  std::memcpy(out.data(), data_.get() + start, first * sizeof(float));
  if (count > first) std::memcpy(out.data() + first, data_.get(), (count - first) * sizeof(float));
  total_read_.store(read + count, std::memory_order_release);
  return count;
}

}  // namespace corvane::local_output
