#include "audio/dsd_decimator.hpp"

#include <cmath>
#include <cstring>
#include <numbers>

namespace corvane::dsd_demuxer {
namespace {

constexpr std::size_t kBlockBytes = 1024;
constexpr std::size_t kContext = 7;

// +1.0 or −1.0 for each bit of a byte, earliest (most significant) first.
const std::array<std::array<double, 8>, 256>& bit_values() {
  static const std::array<std::array<double, 8>, 256> table = [] {
    std::array<std::array<double, 8>, 256> built{};
    for (unsigned byte = 0; byte < 256; ++byte) {
      for (unsigned bit = 0; bit < 8; ++bit) built[byte][bit] = ((byte >> (7 - bit)) & 1u) != 0 ? 1.0 : -1.0;
    }
    return built;
  }();
  return table;
}

const std::array<double, kDecimatorTaps>& first_stage_taps() {
  static const std::array<double, kDecimatorTaps> taps = decimation_taps(8);
  return taps;
}

// out[n] = Σ taps[k] × phase[7 − k % 8][kContext + n − k / 8], k in order: output n's sum
// runs over its 64 bits newest first, exactly as a history ring summed tap by tap would. Each
// output is its own chain of additions, so the work runs across outputs, four at a time in a
// vector lane each, never reordering the additions of one. (Every product is exact, as the
// history holds ±1.0 or 0.0, so a fused multiply-add changes nothing either.)
using Lanes = double __attribute__((vector_size(32)));

// Unaligned loads; lanes are passed by reference so that no vector crosses a call boundary
// in the build without AVX.
inline void add_products(Lanes& sum, const Lanes& tap, const double* at) {
  Lanes bits;
  std::memcpy(&bits, at, sizeof bits);
  sum += tap * bits;
}

__attribute__((target_clones("avx2", "default"))) void accumulate_taps(
    const double* taps, const std::array<const double*, 8>& phases, std::size_t count, double* out) {
  // Where tap k reads for output 0.
  std::array<const double*, kDecimatorTaps> sources{};
  for (std::size_t k = 0; k < kDecimatorTaps; ++k) sources[k] = phases[7 - k % 8] + kContext - k / 8;
  std::size_t n = 0;
  // Sixteen outputs at a time, their four vectors of sums kept in registers across the taps.
  for (; n + 16 <= count; n += 16) {
    Lanes sum0 = {}, sum1 = {}, sum2 = {}, sum3 = {};
    for (std::size_t k = 0; k < kDecimatorTaps; ++k) {
      const Lanes tap = {taps[k], taps[k], taps[k], taps[k]};
      const double* x = sources[k] + n;
      add_products(sum0, tap, x);
      add_products(sum1, tap, x + 4);
      add_products(sum2, tap, x + 8);
      add_products(sum3, tap, x + 12);
    }
    std::memcpy(out + n, &sum0, sizeof sum0);
    std::memcpy(out + n + 4, &sum1, sizeof sum1);
    std::memcpy(out + n + 8, &sum2, sizeof sum2);
    std::memcpy(out + n + 12, &sum3, sizeof sum3);
  }
  for (; n < count; ++n) {
    double sum = 0;
    for (std::size_t k = 0; k < kDecimatorTaps; ++k) sum += taps[k] * sources[k][n];
    out[n] = sum;
  }
}

}  // namespace

std::array<double, kDecimatorTaps> decimation_taps(unsigned factor) {
  std::array<double, kDecimatorTaps> taps{};
  const double pi = std::numbers::pi;
  double sum = 0;
  for (std::size_t n = 0; n < kDecimatorTaps; ++n) {
    const double x = static_cast<double>(n) - 31.5;
    const double sinc = std::sin(x * pi / static_cast<double>(factor)) / x;
    const double window = 0.35875 - 0.48829 * std::cos(2 * pi * static_cast<double>(n) / 63) +
                          0.14128 * std::cos(4 * pi * static_cast<double>(n) / 63) -
                          0.01168 * std::cos(6 * pi * static_cast<double>(n) / 63);
    taps[n] = window * sinc;
    sum += taps[n];
  }
  if (std::abs(sum) > 1e-12) {
    for (auto& tap : taps) tap /= sum;
  }
  return taps;
}

DsdDecimator::DsdDecimator() = default;

std::optional<float> DsdDecimator::push_bit(bool bit) {
  pending_byte_ = static_cast<std::uint8_t>((pending_byte_ << 1) | (bit ? 1 : 0));
  if (++pending_bits_ < 8) return std::nullopt;
  pending_bits_ = 0;
  std::vector<double> out;
  const std::uint8_t byte = pending_byte_;
  push_bytes(std::span<const std::uint8_t>(&byte, 1), out);
  return static_cast<float>(out.front());
}

void DsdDecimator::push_bytes(std::span<const std::uint8_t> bytes, std::vector<double>& out) {
  const auto& values = bit_values();
  const auto& taps = first_stage_taps();
  constexpr std::size_t kStride = kContext + kBlockBytes;
  // The phases of the bytes being decimated, behind their context: one buffer per thread,
  // however many channels are decimated.
  thread_local std::vector<double> scratch(8 * kStride);
  while (!bytes.empty()) {
    const std::size_t count = std::min(bytes.size(), kBlockBytes);
    std::array<const double*, 8> phases{};
    for (std::size_t phase = 0; phase < 8; ++phase) {
      double* row = scratch.data() + phase * kStride;
      for (std::size_t i = 0; i < kContext; ++i) row[i] = context_[phase][i];
      phases[phase] = row;
    }
    for (std::size_t m = 0; m < count; ++m) {
      const auto& bits = values[bytes[m]];
      for (std::size_t phase = 0; phase < 8; ++phase) scratch[phase * kStride + kContext + m] = bits[phase];
    }
    const std::size_t base = out.size();
    out.resize(base + count);
    accumulate_taps(taps.data(), phases, count, out.data() + base);
    for (std::size_t phase = 0; phase < 8; ++phase) {
      for (std::size_t i = 0; i < kContext; ++i) context_[phase][i] = scratch[phase * kStride + count + i];
    }
    bytes = bytes.subspan(count);
  }
}

PcmDecimator::PcmDecimator(unsigned factor) : factor_(factor), taps_(decimation_taps(factor)) {}

void PcmDecimator::push(std::span<const double> samples, std::vector<double>& out) {
  for (const double sample : samples) {
    history_[write_position_] = sample;
    const unsigned newest = write_position_;
    write_position_ = (write_position_ + 1) % kDecimatorTaps;
    if (++count_ < factor_) continue;
    count_ = 0;
    double sum = 0;
    for (unsigned k = 0; k < kDecimatorTaps; ++k) sum += taps_[k] * history_[(newest + kDecimatorTaps - k) % kDecimatorTaps];
    out.push_back(sum);
  }
}

DecimationPlan plan_decimation(std::uint32_t dsd_rate, std::uint32_t max_rate) {
  DecimationPlan plan;
  std::uint32_t rate = dsd_rate / 8;
  while (rate > max_rate && plan.second_stage_factor < 64) {
    plan.second_stage_factor *= 2;
    rate = dsd_rate / 8 / plan.second_stage_factor;
  }
  plan.output_rate = rate;
  return plan;
}

}  // namespace corvane::dsd_demuxer
