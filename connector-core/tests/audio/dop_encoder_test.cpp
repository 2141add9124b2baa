#include <gtest/gtest.h>

#include <random>

#include "audio/dop_encoder.hpp"
#include "fixtures/dsd_aiff_fixtures.hpp"
#include "fixtures/dsd_reference.hpp"

namespace corvane::dop_encoder {
namespace {

using dsd_demuxer::MemoryDsdReader;

using fixtures::reference_dop_wav;

std::vector<std::uint8_t> encode_range(const std::vector<std::uint8_t>& file, std::uint64_t first, std::uint64_t length) {
  MemoryDsdReader reader(file);
  auto info = dsd_demuxer::parse_dsd_stream(reader);
  EXPECT_TRUE(info.ok());
  auto image = dop_wav_image(*info);
  EXPECT_TRUE(image.ok());
  std::vector<std::uint8_t> out;
  auto written = write_dop_wav_range(reader, *info, *image, first, length, [&](std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return Status();
  });
  EXPECT_TRUE(written.ok()) << written.error().message;
  return out;
}

TEST(DopWav, EqualsABitByBitReferenceForEveryContainerAndAcrossReads) {
  // 40,001 bytes per channel: several walk steps, and an odd byte left at the end.
  const auto stereo = fixtures::random_dsd_channels(2, 40001, 11);
  const auto six = fixtures::random_dsd_channels(6, 20003, 12);
  const struct {
    const char* name;
    std::vector<std::uint8_t> file;
    std::vector<std::uint8_t> expected;
  } cases[] = {
      {"dsf", fixtures::dsf_file({.channels = stereo}), reference_dop_wav(stereo, 2822400)},
      {"dsf msb first", fixtures::dsf_file({.channels = stereo, .bits_per_sample = 8}),
       reference_dop_wav(stereo, 2822400)},
      {"dsf small blocks", fixtures::dsf_file({.channels = stereo, .block_size = 333}),
       reference_dop_wav(stereo, 2822400)},
      {"dsdiff 6 channels DSD128", fixtures::dsdiff_file({.channels = six, .dsd_rate = 5644800, .trailing_bytes = 3}),
       reference_dop_wav(six, 5644800)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto whole = encode_range(c.file, 0, ~0ull);
    ASSERT_EQ(whole.size(), c.expected.size());
    EXPECT_TRUE(whole == c.expected);
    // Ranges that start and end inside frames and words.
    std::mt19937 random(7);
    for (int i = 0; i < 40; ++i) {
      const std::uint64_t first = random() % c.expected.size();
      const std::uint64_t length = random() % 70000;
      const auto part = encode_range(c.file, first, length);
      const std::uint64_t end = std::min<std::uint64_t>(c.expected.size(), first + length);
      ASSERT_EQ(part.size(), end - first) << first << "+" << length;
      EXPECT_TRUE(std::equal(part.begin(), part.end(), c.expected.begin() + static_cast<std::ptrdiff_t>(first)))
          << first << "+" << length;
    }
  }
}

TEST(DopWav, HeaderAndMarkersOfAStereoDsd64File) {
  const auto channels = fixtures::random_dsd_channels(2, 64, 13);
  const auto wav = encode_range(fixtures::dsf_file({.channels = channels}), 0, ~0ull);
  ASSERT_EQ(wav.size(), 44u + 32u * 2u * 3u);
  const auto le = [&](std::size_t at, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | wav[at + static_cast<std::size_t>(i)];
    return value;
  };
  EXPECT_EQ(le(24, 4), 176400u);
  EXPECT_EQ(le(28, 4), 1058400u);
  EXPECT_EQ(le(32, 2), 6u);
  EXPECT_EQ(le(34, 2), 24u);
  for (std::size_t frame = 0; frame < 32; ++frame) {
    for (std::size_t channel = 0; channel < 2; ++channel) {
      EXPECT_EQ(wav[44 + frame * 6 + channel * 3 + 2], frame % 2 == 0 ? 0x05 : 0xFA) << frame;
    }
  }
  // The earliest DSD byte of a word is its middle byte.
  EXPECT_EQ(wav[44 + 1], channels[0][0]);
  EXPECT_EQ(wav[44 + 0], channels[0][1]);
}

TEST(DopWav, FramingBitByBitGivesSignedWordsWithAlternatingMarkers) {
  DopChannelState state;
  std::vector<std::int32_t> words;
  for (int i = 0; i < 48; ++i) {
    if (auto word = frame_bit(state, i % 3 == 0)) words.push_back(*word);
  }
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(static_cast<std::uint32_t>(words[0]) >> 16, 0x05u);
  EXPECT_LT(words[1], 0);  // 0xFA marker: the sign follows the marker byte
  EXPECT_EQ((static_cast<std::uint32_t>(words[1]) >> 16) & 0xFFu, 0xFAu);
  EXPECT_EQ(static_cast<std::uint32_t>(words[2]) >> 16, 0x05u);
  // Bits 0, 3, 6, ... set: 1001001001001001 for the first word.
  EXPECT_EQ(words[0] & 0xFFFF, 0b1001001001001001);
}

TEST(DopWav, NothingToFrameIsAnError) {
  const auto channels = fixtures::random_dsd_channels(2, 1, 14);
  const auto file = fixtures::dsf_file({.channels = channels});
  MemoryDsdReader again(file);
  auto info = dsd_demuxer::parse_dsd_stream(again);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(dop_wav_image(*info).error().message, "DoP encode produced no samples");
  info->channels = 0;
  EXPECT_EQ(dop_wav_image(*info).error().message, "DoP encode produced no samples");
}

}  // namespace
}  // namespace corvane::dop_encoder
