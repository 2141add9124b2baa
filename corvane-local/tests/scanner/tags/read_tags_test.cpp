#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "corvane-local/scanner/tags/read.hpp"
#include "corvane-local/scanner/tags/wav_lenient.hpp"
#include "corvane-local/scanner/warn_session.hpp"
#include "support/tag_fixtures.hpp"
#include "support/test_support.hpp"

namespace corvane::local::scanner::tags {
namespace {

using testing::append;
using testing::Bytes;
using testing::TempDir;
using testing::text_frame;
using testing::write_file;
using Strings = std::vector<std::string>;

const std::vector<std::pair<std::string, std::string>> kMetadata = {
    {"title", "Song"},         {"artist", "AC/DC; Earth, Wind & Fire"}, {"album", "Album"},
    {"album_artist", "Band"},  {"composer", "A / B"},                   {"genre", "Rock; Pop"},
    {"track", "3/12"},         {"disc", "1/2"},                         {"date", "1998"}};

struct FormatCase {
  std::string file_name;
  std::string codec_arguments;
  std::string container;
  std::optional<std::int64_t> bit_depth;
};

// Each test's reads record their tag warnings in a session of its own.
class ReadTags : public ::testing::Test {
 protected:
  scanner::warn_session::WarnSession warnings_;
};

class ReadTagsOfFormat : public ::testing::TestWithParam<FormatCase> {
 protected:
  scanner::warn_session::WarnSession warnings_;
};

TEST_P(ReadTagsOfFormat, TagsAndTechnicalInformationAreRead) {
  if (!testing::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const FormatCase& format = GetParam();
  TempDir dir;
  const auto path = dir.path() / "Artist" / "Album" / format.file_name;
  ASSERT_TRUE(testing::ffmpeg_tone(path, format.codec_arguments, kMetadata));

  auto read = read_tags(path, warnings_);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->title, "Song");
  EXPECT_EQ(read->album, "Album");
  EXPECT_EQ(read->album_artist, "Band");
  EXPECT_EQ(read->artists, Strings({"AC/DC", "Earth, Wind & Fire"}));
  EXPECT_EQ(read->composers, Strings({"A", "B"}));
  EXPECT_EQ(read->genres, Strings({"Pop/Rock"}));
  EXPECT_EQ(read->track_number, 3);
  EXPECT_EQ(read->track_total, 12);
  EXPECT_EQ(read->disc_number, 1);
  EXPECT_EQ(read->year, 1998);
  EXPECT_EQ(read->sample_rate, 44100);
  EXPECT_EQ(read->channels, 2);
  EXPECT_EQ(read->bit_depth, format.bit_depth);
  ASSERT_TRUE(read->duration_ms);
  EXPECT_NEAR(static_cast<double>(*read->duration_ms), 1000.0, 80.0);
  EXPECT_EQ(read->container, format.container);
  EXPECT_EQ(read->codec, format.container);
  EXPECT_FALSE(read->is_dsd);
  // The drain's road, with the file opened once for every read of it, reads the same.
  auto opened = read_resolved_tags_caught(std::filesystem::canonical(path), warnings_);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, *read);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ReadTagsOfFormat,
    ::testing::Values(FormatCase{"Song.FLAC", "-c:a flac", "flac", 16},
                      FormatCase{"song.mp3", "-c:a libmp3lame -b:a 128k -id3v2_version 3", "mp3", std::nullopt},
                      FormatCase{"vbr.mp3", "-c:a libmp3lame -q:a 4 -id3v2_version 4", "mp3", std::nullopt},
                      FormatCase{"aac.m4a", "-c:a aac -b:a 96k", "m4a", 16},
                      FormatCase{"alac.m4a", "-c:a alac -sample_fmt s16p", "m4a", 16},
                      FormatCase{"song.ogg", "-c:a libvorbis", "ogg", std::nullopt},
                      FormatCase{"song.aif", "-c:a pcm_s16be -write_id3v2 1", "aiff", 16}),
    [](const auto& info) {
      std::string name = info.param.file_name;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

TEST_F(ReadTags, WavWithInfoAndId3ChunksPrefersTheId3Title) {
  TempDir dir;
  const Bytes id3 = testing::id3v2_tag(3, {text_frame("TIT2", "From ID3")});
  const auto path = dir.path() / "Album" / "t.wav";
  write_file(path, testing::wav_file({{"LIST", testing::info_list({{"INAM", "From INFO"}, {"IART", "Info Artist"}})},
                                      {"id3 ", id3}},
                                     176400));
  auto read = read_tags(path, warnings_);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->title, "From ID3");
  EXPECT_EQ(read->duration_ms, 1000);
  EXPECT_EQ(read->container, "wav");
}

TEST_F(ReadTags, WavWithMalformedInfoKeyBypassesTheTagReader) {
  TempDir dir;
  const auto path = dir.path() / "Album" / "t.wav";
  write_file(path, testing::wav_file({{"LIST", testing::info_list({{"IN M", "x"},
                                                                   {std::string("I\x01MM"), "y"},
                                                                   {"I\tAM", "z"},
                                                                   {"ITRK", "3/12"},
                                                                   {"IPRT", "3"},
                                                                   {"INAM", "   "},
                                                                   {"INAM", "Real"},
                                                                   {"ICRD", "19991231"}})}}));
  auto read = read_tags(path, warnings_);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->title, "Real");
  EXPECT_EQ(read->track_number, 3);
  EXPECT_EQ(read->year, 19991231);
  const auto warnings = scanner::warn_session::scan_tag_warn_snapshot(warnings_);
  ASSERT_TRUE(warnings.contains("wav_invalid_riff_info_key"));
  EXPECT_EQ(warnings.at("wav_invalid_riff_info_key").first_detail, "skipped 3 malformed RIFF INFO item(s)");
}

TEST_F(ReadTags, LenientWavMergesId3ChunksLaterWins) {
  TempDir dir;
  const Bytes first = testing::id3v2_tag(3, {text_frame("TIT2", "One"), text_frame("TALB", "Kept")});
  const Bytes second = testing::id3v2_tag(3, {text_frame("TIT2", "Two")});
  Bytes not_id3(12, 'x');
  const auto path = dir.path() / "A" / "t.wav";
  write_file(path, testing::wav_file({{"ID3 ", first}, {"ID3 ", Bytes(9, 0)}, {"ID3 ", not_id3}, {"id3 ", second}}));
  testing::EventRecorder events;
  auto read = read_wav_tags_lenient(path, warnings_);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->title, "Two");
  EXPECT_EQ(read->album, "Kept");
  EXPECT_EQ(events.count("wav: lenient ID3 chunk parse failed"), 0u);

  // Not RIFF at all: empty tags, then the path fallbacks.
  const auto junk = dir.path() / "Junk Album" / "x.wav";
  write_file(junk, Bytes(64, 0x33));
  read = read_wav_tags_lenient(junk, warnings_);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->title, "x");
  EXPECT_EQ(read->album, "Junk Album");
  EXPECT_FALSE(read_wav_tags_lenient(dir.path() / "missing.wav", warnings_));
}

TEST_F(ReadTags, DsdFilesAreReadByTheEngine) {
  TempDir dir;
  const auto path = dir.path() / "DSD Album" / "03 - Intro.dsf";
  write_file(path, testing::dsf_file(2'822'400, 2, 28'224'000, testing::id3v2_tag(4, {text_frame("TPE1", "Artist")})));
  auto read = read_tags(path, warnings_);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_TRUE(read->is_dsd);
  EXPECT_EQ(read->sample_rate, 2'822'400);
  EXPECT_EQ(read->dsd_rate, 2'822'400);
  EXPECT_EQ(read->bit_depth, 1);
  EXPECT_EQ(read->duration_ms, 10'000);
  EXPECT_EQ(read->track_number, 3);
  EXPECT_EQ(read->artists, Strings({"Artist"}));
  EXPECT_EQ(read->container, "dsf");

  const auto bad = dir.path() / "x.dff";
  write_file(bad, Bytes(64, 0x44));
  auto failed = read_tags(bad, warnings_);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("could not read DSD metadata (invalid or unsupported DSD file)"),
            std::string::npos);
}

TEST_F(ReadTags, BadInputFailsWithAnErrorNeverACrash) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "x.mp3");
  auto directory = read_tags(dir.path() / "x.mp3", warnings_);
  ASSERT_FALSE(directory);
  EXPECT_NE(directory.error().message.find("path is not a regular file"), std::string::npos);

  // Zero-byte files: an error, or an empty record without technical information.
  for (const char* name : {"zero.flac", "zero.mp3", "zero.m4a", "zero.ogg", "zero.aiff", "zero.wav"}) {
    write_file(dir.path() / name, {});
    auto read = read_tags(dir.path() / name, warnings_);
    if (read) {
      EXPECT_FALSE(read->duration_ms) << name;
    }
  }
  // A truncated FLAC header and random bytes in an MP3 name.
  write_file(dir.path() / "trunc.flac", Bytes{'f', 'L', 'a', 'C', 0x80, 0, 0});
  EXPECT_FALSE(read_tags(dir.path() / "trunc.flac", warnings_));
  Bytes noise(4096);
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 131 + 7);
  write_file(dir.path() / "noise.mp3", noise);
  (void)read_tags(dir.path() / "noise.mp3", warnings_);

  write_file(dir.path() / "W" / "junk.wav", noise);
  EXPECT_TRUE(read_tags(dir.path() / "W" / "junk.wav", warnings_));
}

TEST_F(ReadTags, DecodeWaitReportsTimeoutAndLostWorker) {
  TagDecodeChannel silent;
  auto timed_out = await_tag_decode_with_timeout(silent, "/a/b.flac", std::chrono::milliseconds(20));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message, "failed to read tags from /a/b.flac: tag read timed out after 0s");

  TagDecodeChannel gone;
  gone.close();
  auto disconnected = await_tag_decode_with_timeout(gone, "/a/b.flac", std::chrono::seconds(5));
  ASSERT_FALSE(disconnected);
  EXPECT_EQ(disconnected.error().message, "failed to read tags from /a/b.flac: tag read worker disconnected");
}

TEST_F(ReadTags, PathKindsCompareExtensionsCaseInsensitively) {
  EXPECT_TRUE(is_dsd_path("a.DSF"));
  EXPECT_TRUE(is_wav_path("a.Wav"));
  EXPECT_TRUE(is_aiff_path("a.AIF"));
  EXPECT_FALSE(is_aiff_path("a.aifc"));
  EXPECT_TRUE(uses_lean_property_scan("Song.FLAC"));
  EXPECT_FALSE(uses_lean_property_scan("a.m4a"));
  EXPECT_FALSE(is_wav_path("wav"));
  EXPECT_FALSE(is_dsd_path(std::string("a.ds\xFF")));
}

// Files the tag reader cannot take as they are: the drain's road, which opens the file once,
// gives the same tags or the same error as the road through the path.
TEST_F(ReadTags, OneOpenOfTheFileReadsWhatTheRoadThroughThePathReads) {
  TempDir temp;
  const std::filesystem::path dir = std::filesystem::canonical(temp.path());
  Bytes noise(4096);
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 131 + 7);
  write_file(dir / "zero.flac", {});
  write_file(dir / "zero.mp3", {});
  write_file(dir / "zero.wav", {});
  write_file(dir / "trunc.flac", Bytes{'f', 'L', 'a', 'C', 0x80, 0, 0});
  write_file(dir / "noise.mp3", noise);
  write_file(dir / "W" / "junk.wav", noise);
  write_file(dir / "A" / "id3.wav",
             testing::wav_file({{"LIST", testing::info_list({{"INAM", "From INFO"}})},
                                {"id3 ", testing::id3v2_tag(3, {text_frame("TIT2", "From ID3")})}},
                               176400));
  write_file(dir / "A" / "bad-key.wav", testing::wav_file({{"LIST", testing::info_list({{"IN M", "x"}, {"INAM", "Real"}})}}));
  std::filesystem::create_directories(dir / "folder.mp3");
  ASSERT_EQ(::mkfifo((dir / "pipe.mp3").c_str(), 0600), 0);
  for (const char* name : {"zero.flac", "zero.mp3", "zero.wav", "trunc.flac", "noise.mp3", "W/junk.wav", "A/id3.wav",
                           "A/bad-key.wav", "folder.mp3", "pipe.mp3", "missing.flac"}) {
    SCOPED_TRACE(name);
    const auto through_path = read_tags(dir / name, warnings_);
    const auto opened = read_resolved_tags_caught(dir / name, warnings_);
    ASSERT_EQ(opened.ok(), through_path.ok());
    if (through_path) {
      EXPECT_EQ(*opened, *through_path);
    } else {
      EXPECT_EQ(opened.error().message, through_path.error().message);
    }
  }
}

}  // namespace
}  // namespace corvane::local::scanner::tags
