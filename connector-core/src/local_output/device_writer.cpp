#include "local_output/device_writer.hpp"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <vector>

#include "audio/dop_encoder.hpp"
#include "common/thread_name.hpp"
#include "local_output/bit_transparency.hpp"
#include "logging/logging.hpp"

namespace corvane::local_output {
namespace {

constexpr std::string_view kDeviceWriterTarget = "corvane_connector_core::exclusive_audio";
constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr auto kPoll = std::chrono::milliseconds(5);

// Real-time priority where the system grants it; an ordinary thread otherwise.
void raise_priority() {
  sched_param parameters{};
  parameters.sched_priority = std::max(1, sched_get_priority_min(SCHED_FIFO) + 10);
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters);
}

bool wait_for_start(const SessionShared& session) {
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (session.buffering.load(std::memory_order_acquire) && !session.producer_done.load(std::memory_order_acquire)) {
    if (session.is_stopping()) return false;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPoll);
  }
  return !session.is_stopping();
}

void wait_for_period(const SessionShared& session, std::size_t samples, std::chrono::microseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (session.ring->fill_level() < samples && !session.producer_done.load(std::memory_order_acquire) &&
         !session.is_stopping() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void end_with(WriterSetup& setup, const std::string& reason) {
  setup.session->set_end_reason(reason);
  setup.session->playing.store(false, std::memory_order_release);
  // The producer has nobody to write for any more.
  setup.session->stop_requested->store(true, std::memory_order_release);
  if (setup.on_failed_end) setup.on_failed_end(reason);
}

void run_writer(WriterSetup setup) {
  thread_name::set_current("exclusive-writer");
  raise_priority();
  SessionShared& session = *setup.session;
  if (!wait_for_start(session)) return;
  if (session.producer_done.load() && session.ring->total_written() == 0) {
    // The producer failed before writing anything: nothing will ever play.
    if (const std::string reason = session.end_reason(); !reason.empty() && setup.on_failed_end) {
      setup.on_failed_end(reason);
    }
    return;
  }
  session.playing.store(true, std::memory_order_release);
  if (!setup.start_line.empty()) CORVANE_LOG_INFO(kDeviceWriterTarget, "{}", setup.start_line);

  const unsigned channels = std::max(1U, setup.format.channels);
  std::size_t period = std::max<std::size_t>(2, setup.device->period_frames());
  period += period % 2;  // DoP idle runs in pairs of frames, so markers keep alternating
  const std::size_t width = alsa::bytes_per_sample(setup.format.format);
  std::vector<float> samples(period * channels);
  std::vector<std::uint8_t> words(samples.size() * width);
  std::uint8_t next_marker = dop_encoder::kFirstMarker;
  bool drained_for_pause = false;
  // How long a short ring may take to fill before the device would run dry (it holds a few
  // periods): the end of a track arrives within it, a starved producer does not.
  const auto short_wait = std::chrono::microseconds(
      static_cast<std::int64_t>(2'000'000.0 * static_cast<double>(period) / std::max<std::uint32_t>(1, setup.format.rate)));

  while (!session.is_stopping()) {
    if (session.muted.load(std::memory_order_acquire)) {
      // Paused: let the device play out what it holds, then wait without writing.
      if (!drained_for_pause) {
        (void)setup.device->drain();
        drained_for_pause = true;
      }
      std::this_thread::sleep_for(kPoll);
      continue;
    }
    drained_for_pause = false;
    wait_for_period(session, period * channels, short_wait);
    const bool producer_done = session.producer_done.load(std::memory_order_acquire);
    // Nothing more will come: what the ring holds short of a period is the track's last.
    const bool input_over = producer_done || session.input_ended.load(std::memory_order_acquire);
    std::size_t frames = std::min<std::uint64_t>(session.ring->fill_level() / channels, period);
    if (setup.is_dop && frames < period && !input_over) frames -= frames % 2;
    const std::size_t got = session.ring->read(std::span(samples).first(frames * channels));
    if (got == 0 && producer_done && session.ring->is_drained()) {
      (void)setup.device->drain();
      session.playing.store(false, std::memory_order_release);
      // A stream that failed part way has played what it gave; its reason is told now.
      if (const std::string reason = session.end_reason(); !reason.empty() && setup.on_failed_end) {
        setup.on_failed_end(reason);
      }
      return;  // the end of the track; the device stays held until the session is disposed
    }
    std::size_t to_write = got;
    if (got > 0 && setup.is_dop) next_marker = dop_marker_of(samples[got - 1]) == dop_encoder::kFirstMarker
                                                   ? dop_encoder::kSecondMarker
                                                   : dop_encoder::kFirstMarker;
    if (got < samples.size() && !input_over) {
      // Starved: keep the device fed rather than let it run dry.
      const auto gap = std::span(samples).subspan(got);
      if (setup.is_dop) {
        fill_dop_idle(gap, channels, next_marker);
      } else {
        std::fill(gap.begin(), gap.end(), 0.0F);
      }
      session.underrun_samples.fetch_add(gap.size(), std::memory_order_relaxed);
      to_write = samples.size();
    }
    session.samples_played.fetch_add(got, std::memory_order_relaxed);
    if (to_write == 0) continue;
    write_device_samples(std::span(samples).first(to_write), setup.format.format,
                         std::span(words).first(to_write * width));
    if (auto written = setup.device->write(std::span(words).first(to_write * width)); !written) {
      const bool lost = written.error().code == platform::audio_output::kDeviceGone;
      CORVANE_LOG_ERROR(kDeviceWriterTarget, "[ExclusiveAudio] device write failed: {}", written.error().message);
      if (setup.release_device) setup.release_device();
      end_with(setup, lost ? "device_lost" : "write_failed: " + written.error().message);
      return;
    }
    session.device_underruns.store(setup.device->underruns(), std::memory_order_relaxed);
  }
}

}  // namespace

std::jthread start_device_writer(WriterSetup setup) { return std::jthread(run_writer, std::move(setup)); }

}  // namespace corvane::local_output
