#include "local_output/bit_transparency.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace corvane::local_output {
namespace {

using Format = platform::audio_output::SampleFormat;

std::vector<std::uint8_t> words(std::vector<float> samples, Format format, std::size_t out_bytes = 0) {
  std::vector<std::uint8_t> out(out_bytes != 0 ? out_bytes : samples.size() * alsa::bytes_per_sample(format), 0xEE);
  write_device_samples(samples, format, out);
  return out;
}

TEST(BitTransparency, integer_samples_come_back_exactly_left_aligned_in_every_container) {
  struct Case {
    float sample;
    Format format;
    std::vector<std::uint8_t> expected;
  };
  const float s16 = -12345.0F / 32768.0F;          // a 16-bit sample as the producer stores it
  const float s24 = 0x123456 / 8388608.0F;         // a 24-bit sample
  const float dop = (0x05 << 16 | 0xA55A) / 8388608.0F;  // a DoP word, marker 0x05
  const std::vector<Case> cases = {
      {s16, Format::S16_LE, {0xC7, 0xCF}},
      {s16, Format::S24_3LE, {0x00, 0xC7, 0xCF}},
      {s16, Format::S32_LE, {0x00, 0x00, 0xC7, 0xCF}},
      {s24, Format::S24_3LE, {0x56, 0x34, 0x12}},
      {s24, Format::S24_LE, {0x56, 0x34, 0x12, 0x00}},
      {s24, Format::S32_LE, {0x00, 0x56, 0x34, 0x12}},
      // DoP keeps its marker in the top byte of either container.
      {dop, Format::S24_3LE, {0x5A, 0xA5, 0x05}},
      {dop, Format::S32_LE, {0x00, 0x5A, 0xA5, 0x05}},
      // Full scale saturates instead of wrapping.
      {1.0F, Format::S16_LE, {0xFF, 0x7F}},
      {1.0F, Format::S24_3LE, {0xFF, 0xFF, 0x7F}},
      {1.0F, Format::S32_LE, {0xFF, 0xFF, 0xFF, 0x7F}},
      {-1.0F, Format::S16_LE, {0x00, 0x80}},
      {std::numeric_limits<float>::quiet_NaN(), Format::S16_LE, {0x00, 0x00}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(words({c.sample}, c.format), c.expected) << alsa::format_name(c.format) << " " << c.sample;
  }
}

TEST(BitTransparency, a_short_output_takes_what_fits_and_a_long_one_is_zero_filled) {
  EXPECT_EQ(words({0.5F, 0.5F}, Format::S16_LE, 3), (std::vector<std::uint8_t>{0x00, 0x40, 0x00}));
  EXPECT_EQ(words({0.5F}, Format::S16_LE, 4), (std::vector<std::uint8_t>{0x00, 0x40, 0x00, 0x00}));
}

TEST(BitTransparency, dop_idle_frames_are_silence_under_markers_that_keep_alternating) {
  std::vector<float> idle(8);
  std::uint8_t next = 0xFA;
  fill_dop_idle(idle, 2, next);
  const auto bytes = words(idle, Format::S24_3LE);
  for (std::size_t frame = 0; frame < 4; ++frame) {
    for (std::size_t channel = 0; channel < 2; ++channel) {
      const std::size_t at = (frame * 2 + channel) * 3;
      EXPECT_EQ(bytes[at], 0x69);
      EXPECT_EQ(bytes[at + 1], 0x69);
      EXPECT_EQ(bytes[at + 2], frame % 2 == 0 ? 0xFA : 0x05);
    }
  }
  EXPECT_EQ(next, 0xFA);
  EXPECT_EQ(dop_marker_of(idle[2]), 0x05);
}

TEST(BitTransparency, the_device_format_holds_every_bit_of_the_source_or_is_the_widest_there_is) {
  using Accepted = platform::audio_output::AcceptedFormat;
  const std::vector<Accepted> dac = {{Format::S16_LE, {44100, 96000}, 2, 2},
                                     {Format::S24_3LE, {44100, 96000}, 2, 2},
                                     {Format::S32_LE, {44100, 96000, 176400}, 2, 2}};
  EXPECT_EQ(choose_pcm_format(dac, 16, 44100, 2), Format::S16_LE);
  EXPECT_EQ(choose_pcm_format(dac, 24, 96000, 2), Format::S24_3LE);
  EXPECT_EQ(choose_pcm_format(dac, 24, 176400, 2), Format::S32_LE);
  EXPECT_EQ(choose_pcm_format(dac, 32, 44100, 2), Format::S32_LE);
  EXPECT_EQ(choose_pcm_format(dac, 16, 48000, 2), std::nullopt);
  EXPECT_EQ(choose_pcm_format(dac, 16, 44100, 6), std::nullopt);
  const std::vector<Accepted> only_16 = {{Format::S16_LE, {44100}, 2, 2}};
  EXPECT_EQ(choose_pcm_format(only_16, 24, 44100, 2), Format::S16_LE);
}

}  // namespace
}  // namespace corvane::local_output
