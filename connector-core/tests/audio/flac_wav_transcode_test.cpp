#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "audio/flac_wav_transcode.hpp"
#include "fixtures/audio_fixtures.hpp"
#include "fixtures/dsd_aiff_fixtures.hpp"
#include "support/pcm_test_support.hpp"

namespace corvane::flac_wav_transcode {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); }

TEST(LpcmSniff, FirstBytesNameTheFormat) {
  EXPECT_EQ(sniff_source_format(bytes_of("fLaC\0\0\0\"")), "flac");
  EXPECT_EQ(sniff_source_format(bytes_of(std::string_view("\0\0\0\x20" "ftypM4A ", 12))), "m4a");
  EXPECT_EQ(sniff_source_format(bytes_of("ID3\x04")), "mp3");
  EXPECT_EQ(sniff_source_format(std::vector<std::uint8_t>{0xFF, 0xF1, 0x50}), "mp3");  // ADTS
  EXPECT_EQ(sniff_source_format(std::vector<std::uint8_t>{0xFF, 0xD8}), "unknown");
  EXPECT_EQ(sniff_source_format(bytes_of("ftyp")), "unknown");
  EXPECT_EQ(sniff_source_format({}), "unknown");
}

TEST(LpcmParameters, AacFillsWhatTheTrackLacksFromItsConfig) {
  const std::vector<std::uint8_t> index3_stereo = {0x11, 0x90};  // AAC-LC, index 3, 2 channels
  const std::vector<std::uint8_t> index0 = {0x10, 0x10};          // index 0 (96 kHz): no rate from here
  const struct {
    const char* name;
    CodecParameters codec;
    std::string_view format;
    std::optional<std::uint32_t> rate;
    std::optional<std::uint16_t> channels;
    bool is_aac;
  } cases[] = {
      {"given values win", {true, 44100, 1, index3_stereo}, "m4a", 44100, 1, true},
      {"rate from the config", {true, std::nullopt, std::nullopt, index3_stereo}, "m4a", 48000, 2, true},
      {"index 0 leaves the rate to the decoder", {true, std::nullopt, std::nullopt, index0}, "m4a", std::nullopt, 2, true},
      {"no config", {true, std::nullopt, 2, {}}, "aac", std::nullopt, 2, true},
      {"AAC codec in an unknown container is not AAC", {true, 44100, 2, {}}, "unknown", 44100, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolved = resolve_aac_wav_params_before_decode(c.codec, c.format);
    ASSERT_TRUE(resolved.ok());
    EXPECT_EQ(resolved->sample_rate, c.rate);
    EXPECT_EQ(resolved->channels, c.channels);
    EXPECT_EQ(resolved->is_aac, c.is_aac);
  }
  EXPECT_EQ(resolve_aac_wav_params_before_decode({false, 44100, std::nullopt, {}}, "flac").error().message,
            "missing channels");
  EXPECT_EQ(resolve_aac_wav_params_before_decode({false, std::nullopt, 2, {}}, "flac").error().message,
            "missing sample rate");
}

class LpcmConversion : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("lpcm-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(LpcmConversion, RefusalsComeBeforeAnyDecode) {
  audio::StringBodyWriter out;
  EXPECT_EQ(flac_bytes_to_wav(bytes_of("ID3\x03\0\0\0\0\0\0"), out).error().message,
            "unsupported LPCM source format_in=mp3");
  const auto empty = flac_bytes_to_wav({}, out);
  EXPECT_TRUE(empty.error().message.starts_with("probe: ")) << empty.error().message;
  EXPECT_TRUE(flac_file_to_wav(dir_ / "missing.m4a", out).error().message.starts_with("read: "));
}

TEST_F(LpcmConversion, SixteenBitFlacPassesUnchanged) {
  if (!pcm_test::have_flac_cli()) GTEST_SKIP() << "needs the flac command";
  // Random 16-bit samples (full scale included) encoded by the flac command.
  auto pcm = fixtures::random_bytes(2 * 2 * 44100, 31);
  pcm[0] = 0xFF;
  pcm[1] = 0x7F;  // 32767
  pcm[2] = 0x00;
  pcm[3] = 0x80;  // -32768
  fixtures::write_bytes(dir_ / "in.raw", pcm);
  ASSERT_TRUE(fixtures::run_quietly({"flac", "-s", "-f", "--force-raw-format", "--endian=little", "--sign=signed",
                                     "--channels=2", "--bps=16", "--sample-rate=44100", "-o",
                                     (dir_ / "in.flac").string(), (dir_ / "in.raw").string()}));
  const auto flac = fixtures::read_bytes(dir_ / "in.flac");
  audio::StringBodyWriter from_bytes;
  ASSERT_TRUE(flac_bytes_to_wav(flac, from_bytes).ok());
  audio::StringBodyWriter from_file;
  ASSERT_TRUE(flac_file_to_wav(dir_ / "in.flac", from_file).ok());
  EXPECT_EQ(from_bytes.bytes(), from_file.bytes());
  auto wav = pcm_test::parse_wav(from_bytes.bytes());
  ASSERT_TRUE(wav.has_value());
  EXPECT_EQ(wav->format, 1);
  EXPECT_EQ(wav->channels, 2);
  EXPECT_EQ(wav->sample_rate, 44100u);
  EXPECT_EQ(wav->byte_rate, 176400u);
  EXPECT_EQ(wav->block_align, 4);
  EXPECT_EQ(wav->bits, 16);
  EXPECT_EQ(wav->riff_size, 36 + wav->data_size);
  EXPECT_EQ(wav->data_size, pcm.size());
  EXPECT_TRUE(wav->data == std::string(pcm.begin(), pcm.end()));
}

TEST_F(LpcmConversion, DeeperAndLossySourcesAreScaledBy32767) {
  const auto flac24 = dir_ / "deep.flac";
  ASSERT_TRUE(fixtures::make_audio_file(flac24, {.format = fixtures::AudioFormat::flac, .seconds = 0.5,
                                                 .sample_rate = 96000, .bits = 24, .channels = 2, .frequency = 440,
                                                 .tags = {}}));
  const auto m4a = dir_ / "song.m4a";
  ASSERT_TRUE(fixtures::run_quietly({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                     "sine=frequency=1000:sample_rate=48000:duration=0.5", "-ac", "2", "-c:a", "aac",
                                     "-b:a", "128k", m4a.string()}));
  for (const auto& path : {flac24, m4a}) {
    SCOPED_TRACE(path.filename().string());
    audio::StringBodyWriter out;
    auto converted = flac_file_to_wav(path, out);
    ASSERT_TRUE(converted.ok()) << converted.error().message;
    auto wav = pcm_test::parse_wav(out.bytes());
    ASSERT_TRUE(wav.has_value());
    const auto samples = pcm_test::samples_16(wav->data);
    const auto floats = pcm_test::decode_to_floats_with_ffmpeg(path, dir_);
    ASSERT_TRUE(floats.has_value());
    ASSERT_EQ(samples.size(), floats->size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const float expected = std::round(std::clamp((*floats)[i], -1.0f, 1.0f) * 32767.0f);
      ASSERT_EQ(samples[i], static_cast<std::int16_t>(expected)) << i;
    }
  }
}

TEST_F(LpcmConversion, ACorruptFlacIsAnErrorNotAWav) {
  if (!pcm_test::have_flac_cli()) GTEST_SKIP() << "needs the flac command";
  auto garbage = fixtures::random_bytes(5000, 32);
  const std::string marker = "fLaC";
  std::copy(marker.begin(), marker.end(), garbage.begin());
  audio::StringBodyWriter out;
  EXPECT_FALSE(flac_bytes_to_wav(garbage, out).ok());
}

}  // namespace
}  // namespace corvane::flac_wav_transcode
