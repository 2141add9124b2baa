// The audio fixtures are what they claim: ffmpeg writes each format at the asked rate, depth
// and length, and our DSF writer gives a file the engine's DSF reader accepts whose bits carry
// the tone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>

#include "corvane-local/scanner/dsd_metadata.hpp"
#include "fixtures/audio_fixtures.hpp"
#include "lib/taglib/taglib.hpp"
#include "support/connector_harness.hpp"

namespace corvane {
namespace {

TEST(AudioFixtures, ffmpeg_formats_have_the_asked_rate_depth_and_length) {
  if (!fixtures::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  test_support::TempDir directory;
  struct Case {
    const char* name;
    fixtures::AudioSpec spec;
    std::optional<std::uint32_t> bits;  // what the file reports (none for MP3)
  };
  const auto spec = [](fixtures::AudioFormat format, double seconds, std::uint32_t rate, std::uint32_t bits,
                       std::uint32_t channels) {
    fixtures::AudioSpec made;
    made.format = format;
    made.seconds = seconds;
    made.sample_rate = rate;
    made.bits = bits;
    made.channels = channels;
    return made;
  };
  auto mp3 = spec(fixtures::AudioFormat::mp3, 2.0, 44100, 16, 2);
  mp3.tags = {{"title", "Tone & Co"}};
  const Case cases[] = {
      {"a.flac", spec(fixtures::AudioFormat::flac, 1.5, 96000, 24, 2), 24},
      {"b.flac", spec(fixtures::AudioFormat::flac, 1.0, 44100, 16, 2), 16},
      {"c.mp3", mp3, std::nullopt},
      {"d.wav", spec(fixtures::AudioFormat::wav, 1.0, 48000, 24, 2), 24},
      {"e.aiff", spec(fixtures::AudioFormat::aiff, 1.0, 44100, 16, 1), 16},
  };
  for (const auto& test : cases) {
    const auto path = directory.path() / test.name;
    ASSERT_TRUE(fixtures::make_audio_file(path, test.spec)) << test.name;
    const auto read = taglib::read_file(path, {.read_audio_properties = true});
    ASSERT_TRUE(read) << test.name << ": " << read.error().message;
    ASSERT_TRUE(read->properties) << test.name;
    EXPECT_EQ(read->properties->sample_rate, test.spec.sample_rate) << test.name;
    EXPECT_EQ(read->properties->channels, test.spec.channels) << test.name;
    if (test.bits) {
      EXPECT_EQ(read->properties->bit_depth, test.bits) << test.name;
    }
    EXPECT_NEAR(static_cast<double>(read->properties->duration_ms), test.spec.seconds * 1000, 100) << test.name;
  }
  const auto tagged = taglib::read_file(directory.path() / "c.mp3", {});
  ASSERT_TRUE(tagged && tagged->primary_tag);
  EXPECT_EQ(taglib::item_text(*tagged->primary_tag, taglib::Item::Title), "Tone & Co");
}

TEST(AudioFixtures, dsf_writer_gives_a_readable_file_whose_bits_carry_the_tone) {
  test_support::TempDir directory;
  const auto path = directory.path() / "tone.dsf";
  const fixtures::DsfSpec spec{.seconds = 0.25, .dsd_rate = 5644800, .channels = 2, .frequency = 1000};
  ASSERT_TRUE(fixtures::write_dsf_file(path, spec));
  const auto metadata = local::scanner::dsd_metadata::read_dsdiff_metadata(path);
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->sample_rate, 5644800u);
  EXPECT_EQ(metadata->channels, 2);
  ASSERT_TRUE(metadata->duration_seconds);
  EXPECT_NEAR(*metadata->duration_seconds, 0.25, 0.001);

  // The density of ones follows the tone: above half in its first half period, below in the
  // second (left channel, first block).
  const auto bytes = fixtures::dsf_bytes(spec);
  const std::size_t data = 28 + 52 + 12;
  const std::uint64_t half_period_bits = spec.dsd_rate / spec.frequency / 2;
  const auto density = [&](std::uint64_t first_bit) {
    std::uint64_t ones = 0;
    for (std::uint64_t n = first_bit; n < first_bit + half_period_bits; ++n) {
      ones += (bytes[data + n / 8] >> (n % 8)) & 1u;
    }
    return static_cast<double>(ones) / static_cast<double>(half_period_bits);
  };
  EXPECT_NEAR(density(0), 0.5 + 0.5 / std::numbers::pi, 0.02);
  EXPECT_NEAR(density(half_period_bits), 0.5 - 0.5 / std::numbers::pi, 0.02);
  EXPECT_EQ((bytes.size() - data) % (4096 * spec.channels), 0u);
}

}  // namespace
}  // namespace corvane
