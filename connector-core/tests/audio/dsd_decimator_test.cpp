#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "audio/byte_sink.hpp"
#include "audio/dsd_decimator.hpp"
#include "audio/network_dsd_transcode.hpp"
#include "fixtures/audio_fixtures.hpp"
#include "fixtures/dsd_aiff_fixtures.hpp"
#include "fixtures/dsd_reference.hpp"
#include "support/pcm_test_support.hpp"

namespace corvane::dsd_demuxer {
namespace {

using fixtures::reference_decimation;

TEST(DsdDecimator, TapsAreTheNormalisedWindowedSinc) {
  const auto taps = decimation_taps(8);
  const auto reference = fixtures::reference_decimation_taps();
  for (std::size_t n = 0; n < 64; ++n) EXPECT_EQ(taps[n], reference[n]) << n;
  double sum = 0;
  for (const double tap : taps) sum += tap;
  EXPECT_NEAR(sum, 1.0, 1e-12);
  EXPECT_NEAR(taps[31], 0.12402, 5e-5);
  EXPECT_NEAR(taps[32], 0.12402, 5e-5);
  EXPECT_NEAR(taps[0], -1.18e-7, 1e-8);
  for (std::size_t n = 0; n < 32; ++n) EXPECT_NEAR(taps[n], taps[63 - n], 1e-15);
}

TEST(DsdDecimator, BytesAtOnceEqualTheBitByBitFilterSampleForSample) {
  const auto channel = fixtures::random_dsd_channels(1, 5000, 21)[0];
  const auto expected = reference_decimation(channel);
  DsdDecimator whole;
  std::vector<double> out;
  // Uneven pieces: the history carries across calls.
  std::size_t at = 0;
  for (const std::size_t piece : {1u, 7u, 1500u, 3u, 3489u}) {
    whole.push_bytes(std::span(channel).subspan(at, piece), out);
    at += piece;
  }
  ASSERT_EQ(out.size(), expected.size());
  DsdDecimator bitwise;
  std::size_t index = 0;
  for (const std::uint8_t byte : channel) {
    for (int bit = 7; bit >= 0; --bit) {
      if (auto sample = bitwise.push_bit(((byte >> bit) & 1) != 0)) {
        EXPECT_EQ(*sample, expected[index]);
        ++index;
      }
    }
  }
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(static_cast<float>(out[i]), expected[i]) << i;
}

TEST(DsdDecimator, DcSettlesAtFullScaleAndAlternationAtZero) {
  DsdDecimator ones;
  DsdDecimator alternating;
  std::vector<double> ones_out;
  std::vector<double> alternating_out;
  ones.push_bytes(std::vector<std::uint8_t>(64, 0xFF), ones_out);
  alternating.push_bytes(std::vector<std::uint8_t>(64, 0xAA), alternating_out);
  EXPECT_NEAR(ones_out.back(), 1.0, 1e-9);
  EXPECT_NEAR(alternating_out.back(), 0.0, 1e-6);
}

TEST(DsdDecimator, RatesStayWithinWhatFlacCarries) {
  const struct {
    std::uint32_t dsd;
    unsigned second_stage;
    std::uint32_t pcm;
  } cases[] = {{2822400, 1, 352800}, {5644800, 1, 705600}, {11289600, 2, 705600}, {22579200, 4, 705600}};
  for (const auto& c : cases) {
    const auto plan = plan_decimation(c.dsd);
    EXPECT_EQ(plan.second_stage_factor, c.second_stage) << c.dsd;
    EXPECT_EQ(plan.output_rate, c.pcm) << c.dsd;
  }
}

TEST(DsdDecimator, NetworkRenderersGet176400HzFromEveryDsdRate) {
  const struct {
    std::uint32_t dsd;
    unsigned second_stage;
  } cases[] = {{2822400, 2}, {5644800, 4}, {11289600, 8}, {22579200, 16}};
  for (const auto& c : cases) {
    const auto plan = plan_decimation(c.dsd, kNetworkPcmRate);
    EXPECT_EQ(plan.second_stage_factor, c.second_stage) << c.dsd;
    EXPECT_EQ(plan.output_rate, 176400u) << c.dsd;
  }
}

class DsdToPcmFlac : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pcm_test::have_flac_cli()) GTEST_SKIP() << "the flac command is needed to decode the FLAC";
    dir_ = std::filesystem::path(::testing::TempDir()) / ("dsd-pcm-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// The one-pass decimation at the network rate, quantised to 24 bits, is the reference: its
// first stage is checked against the plain filter above.
std::vector<std::int32_t> one_pass_network_pcm(const std::filesystem::path& path,
                                               std::uint32_t max_rate = kNetworkPcmRate) {
  auto reader = FileDsdReader::open(path);
  auto info = parse_dsd_stream(**reader);
  std::vector<std::int32_t> expected;
  EXPECT_TRUE(network_dsd_transcode::decode_dsd_to_pcm(
                  **reader, *info,
                  [&](std::span<const float> samples) {
                    for (const float sample : samples) expected.push_back(network_dsd_transcode::quantize_to_i24(sample));
                    return Status();
                  },
                  max_rate)
                  .ok());
  return expected;
}

TEST_F(DsdToPcmFlac, EveryContainerBecomes24Bit176400HzFlac) {
  const auto stereo = fixtures::random_dsd_channels(2, 30000, 22);
  const auto six = fixtures::random_dsd_channels(6, 9001, 23);
  const struct {
    const char* name;
    std::vector<std::uint8_t> file;
    std::size_t channels;
  } cases[] = {
      {"a.dsf", fixtures::dsf_file({.channels = stereo, .fill_with_audio_like_bytes = true}), 2},
      {"b.dff", fixtures::dsdiff_file({.channels = six, .dsd_rate = 5644800}), 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::write_bytes(dir_ / c.name, c.file);
    audio::StringBodyWriter out;
    ASSERT_TRUE(network_dsd_transcode::encode_dsd_path_to_pcm_flac(dir_ / c.name, out).ok());
    const auto decoded = pcm_test::decode_flac_with_cli(out.bytes(), dir_);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->sample_rate, 176400u);
    EXPECT_EQ(decoded->bits, 24u);
    EXPECT_EQ(decoded->channels, c.channels);
    const auto expected = one_pass_network_pcm(dir_ / c.name);
    EXPECT_TRUE(decoded->samples == expected);
    // ffmpeg's FLAC decoder takes the stream as well, sample for sample.
    const auto flac_path = dir_ / (std::string(c.name) + ".flac");
    fixtures::write_bytes(flac_path, std::vector<std::uint8_t>(out.bytes().begin(), out.bytes().end()));
    const auto floats = pcm_test::decode_to_floats_with_ffmpeg(flac_path, dir_);
    ASSERT_TRUE(floats.has_value());
    ASSERT_EQ(floats->size(), expected.size());
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if ((*floats)[i] != static_cast<float>(expected[i]) / 8388608.0f) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0u);
  }
}

// The lower rate a renderer may list: every DSD rate reaches 88.2 kHz exactly, and the flac
// command and ffmpeg both decode the stream, sample for sample, across several pieces.
TEST_F(DsdToPcmFlac, The88200HzStreamDecodesWithFlacAndFfmpeg) {
  for (const std::uint32_t rate : {2822400u, 5644800u, 22579200u}) {
    SCOPED_TRACE(rate);
    const auto channels = fixtures::random_dsd_channels(2, rate == 2822400u ? 1100003 : 2300001, 25);
    const auto path = dir_ / "low.dff";
    fixtures::write_bytes(path, fixtures::dsdiff_file({.channels = channels, .dsd_rate = rate}));
    audio::StringBodyWriter out;
    ASSERT_TRUE(network_dsd_transcode::encode_dsd_path_to_pcm_flac(path, out, 88200).ok());
    const auto decoded = pcm_test::decode_flac_with_cli(out.bytes(), dir_);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->sample_rate, 88200u);
    EXPECT_EQ(decoded->bits, 24u);
    const auto expected = one_pass_network_pcm(path, 88200);
    ASSERT_EQ(decoded->samples.size(), expected.size());
    EXPECT_EQ(expected.size(), 2 * (channels[0].size() * 8 * 88200 / rate));
    EXPECT_TRUE(decoded->samples == expected);
    const auto flac_path = dir_ / "low.flac";
    fixtures::write_bytes(flac_path, std::vector<std::uint8_t>(out.bytes().begin(), out.bytes().end()));
    const auto floats = pcm_test::decode_to_floats_with_ffmpeg(flac_path, dir_);
    ASSERT_TRUE(floats.has_value());
    ASSERT_EQ(floats->size(), expected.size());
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if ((*floats)[i] != static_cast<float>(expected[i]) / 8388608.0f) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0u);
  }
}

TEST_F(DsdToPcmFlac, PiecesEncodedSideBySideJoinIntoTheOneStream) {
  // Several pieces of 262,144 output frames and a short last one, at both decimation plans.
  for (const std::uint32_t rate : {2822400u, 11289600u}) {
    SCOPED_TRACE(rate);
    const std::uint64_t bytes = rate == 2822400u ? 600001 : 1100003;
    const auto channels = fixtures::random_dsd_channels(2, bytes, 24);
    const auto path = dir_ / "long.dff";
    fixtures::write_bytes(path, fixtures::dsdiff_file({.channels = channels, .dsd_rate = rate}));
    audio::StringBodyWriter out;
    ASSERT_TRUE(network_dsd_transcode::encode_dsd_path_to_pcm_flac(path, out).ok());
    const auto decoded = pcm_test::decode_flac_with_cli(out.bytes(), dir_);
    ASSERT_TRUE(decoded.has_value());
    const auto expected = one_pass_network_pcm(path);
    ASSERT_EQ(decoded->samples.size(), expected.size());
    EXPECT_TRUE(decoded->samples == expected);
  }
}

TEST_F(DsdToPcmFlac, Dsd256IsDecimatedTo176400HzAndKeepsTheTone) {
  const auto path = dir_ / "tone.dsf";
  ASSERT_TRUE(fixtures::write_dsf_file(path, {.seconds = 0.25, .dsd_rate = 11289600, .channels = 2, .frequency = 1000}));
  audio::StringBodyWriter out;
  ASSERT_TRUE(network_dsd_transcode::encode_dsd_path_to_pcm_flac(path, out).ok());
  const auto decoded = pcm_test::decode_flac_with_cli(out.bytes(), dir_);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->sample_rate, 176400u);
  // The tone is at half scale: its peak survives both stages.
  std::int64_t peak = 0;
  for (std::size_t i = decoded->samples.size() / 4; i < decoded->samples.size(); ++i) {
    peak = std::max<std::int64_t>(peak, std::abs(static_cast<std::int64_t>(decoded->samples[i])));
  }
  EXPECT_NEAR(static_cast<double>(peak) / 8388608.0, 0.5, 0.05);
}

TEST(DsdQuantize, FloatToInt24RoundsHalfAwayAndSaturates) {
  const struct {
    float sample;
    std::int32_t expected;
  } cases[] = {{1.0f, 8388607}, {-1.0f, -8388608}, {2.0f, 8388607}, {std::nanf(""), 0}, {0.5f, 4194304},
               {1.5f / 8388608.0f, 2}, {-1.5f / 8388608.0f, -2}};
  for (const auto& c : cases) EXPECT_EQ(network_dsd_transcode::quantize_to_i24(c.sample), c.expected) << c.sample;
}

TEST(DsdQuantize, FloatToInt32RoundsHalfAwayAndSaturates) {
  EXPECT_EQ(network_dsd_transcode::quantize_to_i32(1.0f), 2147483647);
  EXPECT_EQ(network_dsd_transcode::quantize_to_i32(-1.0f), -2147483647 - 1);
  EXPECT_EQ(network_dsd_transcode::quantize_to_i32(2.0f), 2147483647);
  EXPECT_EQ(network_dsd_transcode::quantize_to_i32(std::nanf("")), 0);
  EXPECT_EQ(network_dsd_transcode::quantize_to_i32(0.5f), 1073741824);
}

}  // namespace
}  // namespace corvane::dsd_demuxer
