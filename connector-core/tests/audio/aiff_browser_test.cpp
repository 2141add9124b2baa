#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "audio/aiff_browser.hpp"
#include "fixtures/audio_fixtures.hpp"
#include "fixtures/dsd_aiff_fixtures.hpp"
#include "support/pcm_test_support.hpp"

namespace corvane::aiff_browser {
namespace {

using fixtures::AiffContent;

class AiffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("aiff-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    fixtures::write_bytes(dir_ / name, bytes);
    return dir_ / name;
  }

  // The WAV image built whole: the header, then every sample reversed to little-endian and
  // 8-bit samples made unsigned.
  static std::string reference_rewrap(const AiffContent& content) {
    const std::size_t width = (content.bits + 7) / 8;
    std::string data(content.sound.begin(), content.sound.end());
    const bool big_endian = !content.aifc || content.compression == "NONE";
    for (std::size_t at = 0; at + width <= data.size(); at += width) {
      if (big_endian) std::reverse(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + width));
      if (width == 1) data[at] = static_cast<char>(data[at] ^ 0x80);
    }
    std::vector<std::uint8_t> header;
    fixtures::put_id(header, "RIFF");
    fixtures::put_le(header, 36 + data.size(), 4);
    fixtures::put_id(header, "WAVE");
    fixtures::put_id(header, "fmt ");
    fixtures::put_le(header, 16, 4);
    fixtures::put_le(header, 1, 2);
    fixtures::put_le(header, content.channels, 2);
    fixtures::put_le(header, content.sample_rate, 4);
    fixtures::put_le(header, content.sample_rate * content.channels * width, 4);
    fixtures::put_le(header, content.channels * width, 2);
    fixtures::put_le(header, content.bits, 2);
    fixtures::put_id(header, "data");
    fixtures::put_le(header, data.size(), 4);
    return std::string(header.begin(), header.end()) + data;
  }

  std::string rewrap_range(const std::filesystem::path& path, std::uint64_t first, std::uint64_t length) {
    auto layout = parse_aiff_pcm_layout(path);
    EXPECT_TRUE(layout.ok());
    const int fd = ::open(path.c_str(), O_RDONLY);
    auto image = rewrap_image(*layout, std::filesystem::file_size(path));
    EXPECT_TRUE(image.ok());
    std::string out;
    auto written = write_rewrap_range(fd, *image, first, length, [&](std::span<const std::uint8_t> bytes) {
      out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return Status();
    });
    ::close(fd);
    EXPECT_TRUE(written.ok()) << written.error().message;
    return out;
  }

  std::filesystem::path dir_;
};

TEST_F(AiffTest, LayoutParseReadsCommAndSsndInAnyOrder) {
  const auto sound = fixtures::random_bytes(600, 1);
  for (const bool after : {false, true}) {
    auto layout = parse_aiff_pcm_layout(
        write("a.aiff", fixtures::aiff_file({.bits = 24, .sample_rate = 44100, .sound = sound, .comm_after_ssnd = after})));
    ASSERT_TRUE(layout.ok()) << layout.error().message;
    EXPECT_EQ(layout->format, "aiff");
    EXPECT_EQ(layout->channels, 2);
    EXPECT_EQ(layout->bits, 24);
    EXPECT_EQ(layout->sample_rate, 44100u);
    EXPECT_EQ(layout->frames, 100u);
    EXPECT_EQ(layout->data_len, 600u);
    EXPECT_EQ(layout->coding, AiffSampleCoding::BigEndianPcm);
  }
  auto sowt = parse_aiff_pcm_layout(write("b.aifc", fixtures::aiff_file({.aifc = true, .compression = "sowt", .sound = sound})));
  EXPECT_EQ(sowt->coding, AiffSampleCoding::LittleEndianPcm);
  EXPECT_EQ(sowt->format, "aifc");
  auto compressed = parse_aiff_pcm_layout(
      write("c.aifc", fixtures::aiff_file({.aifc = true, .compression = "ima4", .channels = 0, .bits = 0, .sound = sound})));
  ASSERT_TRUE(compressed.ok());
  EXPECT_EQ(compressed->coding, AiffSampleCoding::Compressed);
  EXPECT_EQ(compressed->data_len, 0u);
}

TEST_F(AiffTest, LayoutParseRefusesBrokenFilesWithTheirTexts) {
  const auto good = fixtures::aiff_file({.sound = fixtures::random_bytes(400, 2)});
  auto with = [](std::vector<std::uint8_t> bytes, std::size_t at, std::vector<std::uint8_t> patch) {
    std::copy(patch.begin(), patch.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    return bytes;
  };
  // FORM(12) COMM at 12: id, size, body of 18 (rate at 12 + 8 + 8).
  const std::size_t rate_at = 12 + 8 + 8;
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string error;
  } cases[] = {
      {"short", {'F', 'O', 'R'}, "read FORM: failed to fill whole buffer"},
      {"not FORM", with(good, 0, {'R', 'I', 'F', 'F'}), "not FORM"},
      {"other form type", with(good, 8, {'W', 'A', 'V', 0}), "unsupported FORM type \"WAV\\0\""},
      {"form size under 12", with(good, 4, {0, 0, 0, 4}), "missing COMM chunk"},
      {"walk ends before SSND", with(good, 4, {0, 0, 0, 30}), "missing SSND chunk"},
      {"NaN rate", with(good, rate_at, {0x7F, 0xFF}), "invalid extended sample rate (NaN/Inf)"},
      {"negative rate", with(good, rate_at, {0xC0, 0x0E}), "invalid sample rate"},
      {"COMM too small", with(good, 16, {0, 0, 0, 10}), "COMM chunk too small"},
      {"COMM past the end", with(good, 16, {0x7F, 0, 0, 0}), "read COMM: failed to fill whole buffer"},
      {"zero channels", with(good, 20, {0, 0}), "invalid COMM: zero channels or sample size"},
      {"AIFC with an 18-byte COMM", with(good, 8, {'A', 'I', 'F', 'C'}), "AIFC COMM too small"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto layout = parse_aiff_pcm_layout(write("x.aifc", c.bytes));
    ASSERT_FALSE(layout.ok());
    EXPECT_EQ(layout.error().message, c.error);
  }
  EXPECT_EQ(parse_aiff_pcm_layout(dir_ / "missing.aiff").error().message, "open: No such file or directory");
  // The ten rate bytes 40 0E AC 44 00 ... read as 44100.
  auto layout = parse_aiff_pcm_layout(write("y.aiff", with(good, rate_at, {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0})));
  EXPECT_EQ(layout->sample_rate, 44100u);
}

TEST_F(AiffTest, RewrapEqualsTheWholeImageFromEveryRangeStart) {
  // 24-bit stereo: every start lands somewhere inside a sample or the header.
  const AiffContent content{.bits = 24, .sound = fixtures::random_bytes(3 * 2 * 40, 3)};
  const auto path = write("t.aiff", fixtures::aiff_file(content));
  const std::string expected = reference_rewrap(content);
  ASSERT_EQ(rewrap_range(path, 0, ~0ull), expected);
  for (std::uint64_t first = 0; first < expected.size(); ++first) {
    for (const std::uint64_t length : {1ull, 2ull, 5ull, 1000ull}) {
      const std::string got = rewrap_range(path, first, length);
      ASSERT_EQ(got, expected.substr(first, length)) << first << "+" << length;
    }
  }
}

TEST_F(AiffTest, RewrapTurnsEveryDepthAndCodingIntoLittleEndianWav) {
  const struct {
    const char* name;
    AiffContent content;
  } cases[] = {
      {"8-bit signed to unsigned", {.channels = 1, .bits = 8, .sound = fixtures::random_bytes(301, 4)}},
      {"16-bit", {.bits = 16, .sound = fixtures::random_bytes(400, 5)}},
      {"sowt", {.aifc = true, .compression = "sowt", .bits = 16, .sound = fixtures::random_bytes(400, 6)}},
      {"AIFC NONE 32-bit", {.aifc = true, .compression = "NONE", .bits = 32, .sound = fixtures::random_bytes(800, 7)}},
      {"96 kHz", {.bits = 24, .sample_rate = 96000, .sound = fixtures::random_bytes(600, 8)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = write("r.aifc", fixtures::aiff_file(c.content));
    EXPECT_EQ(rewrap_range(path, 0, ~0ull), reference_rewrap(c.content));
  }
  // 0x12 0x34 in a 16-bit big-endian file is sent as 0x34 0x12.
  const auto swapped = rewrap_range(write("s.aiff", fixtures::aiff_file({.channels = 1, .sound = {0x12, 0x34}})), 44, 2);
  EXPECT_EQ(swapped, std::string("\x34\x12", 2));
}

TEST_F(AiffTest, RewrapAnnouncesOnlyTheSamplesTheFileHolds) {
  AiffContent content{.bits = 16, .sound = fixtures::random_bytes(400, 9), .frames = 1000};
  const auto path = write("short.aiff", fixtures::aiff_file(content));
  auto layout = parse_aiff_pcm_layout(path);
  ASSERT_TRUE(layout.ok());
  EXPECT_EQ(layout->data_len, 4000u);
  auto image = rewrap_image(*layout, std::filesystem::file_size(path));
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(image->data_len, 400u);
  content.frames.reset();
  EXPECT_EQ(rewrap_range(path, 0, ~0ull), reference_rewrap(content));
  // A body of 4 GiB has no WAV header.
  layout->frames = 0x7FFFFFFF;
  layout->data_len = 0x7FFFFFFFull * 4;
  EXPECT_FALSE(rewrap_image(*layout, ~0ull).ok());
}

TEST(AiffResampler, HalvesTheRateAndKeepsAConstant) {
  EXPECT_EQ(resample_interleaved_f32(std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}, 1, 192000, 96000).size(), 2u);
  const std::vector<float> constant(2 * 500, 0.25f);
  const auto out = resample_interleaved_f32(constant, 2, 176400, 96000);
  EXPECT_EQ(out.size(), 2u * ((96000u * 500u + 176399u) / 176400u));
  for (const float sample : out) EXPECT_NEAR(sample, 0.25f, 1e-6f);
  EXPECT_TRUE(resample_interleaved_f32({}, 2, 192000, 96000).empty());
  EXPECT_EQ(resample_interleaved_f32(constant, 2, 96000, 96000), constant);
}

TEST(AiffResampler, StreamingInPiecesEqualsTheWholeBuffer) {
  std::vector<float> input(2 * 3000);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(static_cast<float>(i) * 0.01f);
  const auto whole = resample_interleaved_f32(input, 2, 192000, 96000);
  StreamingResampler streaming(2, 192000, 96000, 3000);
  std::vector<float> pieces;
  for (std::size_t at = 0; at < input.size(); at += 2 * 77) {
    streaming.push(std::span(input).subspan(at, std::min<std::size_t>(2 * 77, input.size() - at)), pieces);
  }
  streaming.finish(pieces);
  EXPECT_EQ(pieces, whole);
}

TEST_F(AiffTest, DownsampleAndFullDecodeGiveWavOfTheRightShape) {
  const auto hi = dir_ / "hi.aiff";
  ASSERT_TRUE(fixtures::make_audio_file(hi, {.format = fixtures::AudioFormat::aiff, .seconds = 0.5, .sample_rate = 192000, .bits = 24, .channels = 2, .frequency = 440, .tags = {}}));
  auto layout = parse_aiff_pcm_layout(hi);
  ASSERT_TRUE(layout.ok());
  audio::StringBodyWriter down;
  ASSERT_TRUE(downsample_aiff_pcm_to_wav(hi, *layout, 96000, down).ok());
  auto wav = pcm_test::parse_wav(down.bytes());
  ASSERT_TRUE(wav.has_value());
  EXPECT_EQ(wav->sample_rate, 96000u);
  EXPECT_EQ(wav->bits, 24);
  EXPECT_EQ(wav->data.size(), 2u * 3u * 48000u);
  EXPECT_EQ(downsample_aiff_pcm_to_wav(hi, *layout, 192000, down).error().message, "source rate already at or below target");

  // A compressed AIFC (A-law) keeps its rate and becomes 16-bit.
  const auto alaw = dir_ / "alaw.aifc";
  ASSERT_TRUE(fixtures::run_quietly({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=192000:duration=0.2", "-ac", "2", "-c:a",
                                     "pcm_alaw", "-f", "aiff", alaw.string()}));
  auto compressed = parse_aiff_pcm_layout(alaw);
  ASSERT_TRUE(compressed.ok());
  EXPECT_EQ(compressed->coding, AiffSampleCoding::Compressed);
  audio::StringBodyWriter decoded;
  ASSERT_TRUE(decode_aiff_to_wav(alaw, decoded).ok());
  auto decoded_wav = pcm_test::parse_wav(decoded.bytes());
  ASSERT_TRUE(decoded_wav.has_value());
  EXPECT_EQ(decoded_wav->sample_rate, 192000u);
  EXPECT_EQ(decoded_wav->bits, 16);
  EXPECT_EQ(decoded_wav->data.size(), 2u * 2u * 38400u);
  // A-law decodes to 16-bit integers, which pass unchanged.
  const auto reference = pcm_test::decode_to_floats_with_ffmpeg(alaw, dir_);
  ASSERT_TRUE(reference.has_value());
  const auto samples = pcm_test::samples_16(decoded_wav->data);
  ASSERT_EQ(samples.size(), reference->size());
  for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(samples[i], static_cast<std::int16_t>((*reference)[i] * 32768.0f)) << i;
}

TEST_F(AiffTest, ToFlacKeepsTheSamplesOfEveryDepth) {
  if (!pcm_test::have_flac_cli()) GTEST_SKIP() << "needs the flac command";
  const auto be16 = fixtures::random_bytes(2 * 2 * 5000, 10);
  std::vector<std::uint8_t> le16 = be16;
  for (std::size_t i = 0; i + 1 < le16.size(); i += 2) std::swap(le16[i], le16[i + 1]);
  const struct {
    const char* name;
    AiffContent content;
    std::uint32_t flac_bits;
  } cases[] = {
      {"16-bit", {.bits = 16, .sound = be16}, 16},
      {"sowt, the same audio", {.aifc = true, .compression = "sowt", .bits = 16, .sound = le16}, 16},
      {"24-bit", {.bits = 24, .sound = fixtures::random_bytes(3 * 2 * 3000, 11)}, 24},
      {"32-bit cut to 24", {.bits = 32, .sound = fixtures::random_bytes(4 * 2 * 3000, 12)}, 24},
      {"8-bit signed", {.channels = 1, .bits = 8, .sound = fixtures::random_bytes(3001, 13)}, 8},
      {"12-bit left-justified", {.channels = 1, .bits = 12, .sound = fixtures::random_bytes(2 * 3000, 14)}, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = write("f.aifc", fixtures::aiff_file(c.content));
    audio::StringBodyWriter flac;
    auto converted = aiff_to_flac(path, flac);
    ASSERT_TRUE(converted.ok()) << converted.error().message;
    auto decoded = pcm_test::decode_flac_with_cli(flac.bytes(), dir_);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->bits, c.flac_bits);
    const std::size_t width = (c.content.bits + 7) / 8;
    const bool big_endian = !c.content.aifc || c.content.compression == "NONE";
    ASSERT_EQ(decoded->samples.size(), c.content.sound.size() / width);
    for (std::size_t i = 0; i < decoded->samples.size(); ++i) {
      std::int64_t value = 0;
      for (std::size_t b = 0; b < width; ++b) {
        const std::uint8_t byte = c.content.sound[i * width + (big_endian ? b : width - 1 - b)];
        value = (value << 8) | byte;
      }
      const int container = static_cast<int>(width * 8);
      if (value >= (std::int64_t{1} << (container - 1))) value -= std::int64_t{1} << container;
      const std::int64_t expected = value >> (container - static_cast<int>(c.flac_bits));
      ASSERT_EQ(decoded->samples[i], expected) << i;
    }
  }
}

TEST(AiffFamily, ExtensionsInAnyCase) {
  EXPECT_TRUE(is_aiff_family_path("/m/Song.AIF"));
  EXPECT_TRUE(is_aiff_family_path("a.aifc"));
  EXPECT_TRUE(is_aiff_family_path("/m/x.Aiff"));
  EXPECT_FALSE(is_aiff_family_path("a.aiff.wav"));
  EXPECT_FALSE(is_aiff_family_path("/m/.aiff"));
  EXPECT_FALSE(is_aiff_family_path("aiff"));
}

TEST(AiffSwap, ReversesEveryGroupAndLeavesSingleBytes) {
  std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7};
  swap_sample_bytes(bytes, 3);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{3, 2, 1, 6, 5, 4, 7}));
  swap_sample_bytes(bytes, 1);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{3, 2, 1, 6, 5, 4, 7}));
}

}  // namespace
}  // namespace corvane::aiff_browser
