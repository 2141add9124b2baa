#pragma once
// DSD to PCM: the 64-tap low-pass decimating by 8 (one per channel), and the rate plan that
// adds a second stage for DSD256 and up, whose eighth would be beyond what FLAC can carry.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvane::dsd_demuxer {

inline constexpr std::size_t kDecimatorTaps = 64;
// The highest PCM rate a DSD decimation produces: FLAC's stream information holds at most
// 1,048,575 Hz, and 705,600 Hz is DSD128's eighth.
inline constexpr std::uint32_t kMaxDecimatedRate = 705'600;
// Network renderers get no more than this: GStreamer's and many players' FLAC decoders refuse
// the 352.8 kHz and up that the first stage alone gives.
inline constexpr std::uint32_t kNetworkPcmRate = 176'400;

// The windowed-sinc taps with the cut-off at 1/(2 × factor) of the input rate (four-term
// Blackman-Harris over 64 points), normalised to unity gain at DC. Factor 8 gives the first
// stage; symmetric, all arithmetic in double precision.
std::array<double, kDecimatorTaps> decimation_taps(unsigned factor);

// One channel's first stage: DSD bits in, one sample out for every eighth bit:
// y = Σ taps[k] × history[newest − k] for k = 0 … 63 in that order, in double precision,
// where history holds +1.0 for a 1 bit and −1.0 for a 0 bit (0.0 before the first bit).
class DsdDecimator {
 public:
  DsdDecimator();

  // Feeds one bit; returns the output on every eighth.
  std::optional<float> push_bit(bool bit);
  // Feeds whole bytes, earliest bit most significant, appending one output per byte in
  // double precision (the float of push_bit is this value rounded). Equal, sample for sample,
  // to feeding the bits one at a time.
  void push_bytes(std::span<const std::uint8_t> bytes, std::vector<double>& out);

 private:
  // The last seven bytes' bits as ±1.0 (0.0 before the stream), by bit phase: the bits a
  // byte contributes to the eight outputs that follow it.
  std::array<std::array<double, 7>, 8> context_{};
  std::uint8_t pending_byte_ = 0;
  unsigned pending_bits_ = 0;
};

// A further decimation of PCM by `factor` with the taps of decimation_taps(factor).
class PcmDecimator {
 public:
  explicit PcmDecimator(unsigned factor);
  void push(std::span<const double> samples, std::vector<double>& out);

 private:
  unsigned factor_;
  std::array<double, kDecimatorTaps> taps_;
  std::array<double, kDecimatorTaps> history_{};
  unsigned write_position_ = 0;
  unsigned count_ = 0;
};

struct DecimationPlan {
  unsigned second_stage_factor = 1;  // 1: none
  std::uint32_t output_rate = 0;
};

// DSD64 → 352,800 Hz and DSD128 → 705,600 Hz by the first stage alone; DSD256 and DSD512 get a
// second stage of 2 and 4, to 705,600 Hz. A lower `max_rate` halves the rate again until it fits.
DecimationPlan plan_decimation(std::uint32_t dsd_rate, std::uint32_t max_rate = kMaxDecimatedRate);

}  // namespace corvane::dsd_demuxer
