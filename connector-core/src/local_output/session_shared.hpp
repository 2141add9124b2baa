#pragma once
// What one exclusive playback session shares between the engine, its producer and its device
// writer. Everything here is atomic except the end reason, which has its own lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "local_output/ring_buffer.hpp"

namespace corvane::local_output {

struct SessionShared {
  explicit SessionShared(std::size_t ring_samples = kEngineRingSamples)
      : ring(std::make_shared<RingBuffer>(ring_samples)) {}

  std::shared_ptr<RingBuffer> ring;
  std::atomic<bool> playing{false};
  std::atomic<bool> muted{false};
  std::shared_ptr<std::atomic<bool>> stop_requested = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> buffering{true};
  std::atomic<bool> producer_done{false};
  // Set by the producer the moment it wrote the stream's last sample, before the work it does
  // after (its log lines, the download's end) and before `producer_done`: from then on a short
  // ring is the end of the track, never a producer late with more.
  std::atomic<bool> input_ended{false};
  std::atomic<std::uint64_t> samples_played{0};
  std::atomic<std::uint64_t> total_samples{0};
  // Samples of silence the writer played because the producer had nothing ready.
  std::atomic<std::uint64_t> underrun_samples{0};
  // Times the device itself ran dry (a write came too late), as the device counts them.
  std::atomic<std::uint64_t> device_underruns{0};
  std::atomic<std::uint32_t> output_rate{0};
  std::atomic<std::uint32_t> channels{2};
  std::atomic<std::uint32_t> bit_depth{0};
  // Seconds of audio the pre-fill asks for.
  double prefill_seconds = 5.0;
  // Set by the producer once it published the stream's rate and channels.
  std::atomic<bool> format_known{false};

  bool is_stopping() const { return stop_requested->load(std::memory_order_acquire); }

  // Why the session ended before its end, empty while it did not. The first reason stays.
  void set_end_reason(std::string reason);
  std::string end_reason() const;

  // Samples the ring must hold before the device starts: five seconds of audio, but never more
  // than three quarters of the ring (at 352.8 kHz stereo five seconds would not fit at all).
  std::uint64_t prefill_target() const;

 private:
  mutable std::mutex reason_mutex_;  // guards end_reason_
  std::string end_reason_;
};

// Writes every sample, waiting in 5 ms steps while the ring is full; false when the session
// was stopped first. Clears `buffering` once the pre-fill is reached.
bool write_ring(SessionShared& session, std::span<const float> samples);

}  // namespace corvane::local_output
