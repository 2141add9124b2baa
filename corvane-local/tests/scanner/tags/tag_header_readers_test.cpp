#include <gtest/gtest.h>

#include <cstring>

#include "corvane-local/scanner/dsd_metadata.hpp"
#include "corvane-local/scanner/id3_lenient.hpp"
#include "corvane-local/scanner/tags/technical.hpp"
#include "support/tag_fixtures.hpp"
#include "support/test_support.hpp"

namespace corvane::local::scanner {
namespace {

using testing::append;
using testing::Bytes;
using testing::put_be;
using testing::put_le;
using testing::TempDir;
using testing::text_frame;
using testing::write_file;

// An MPEG-1 layer III 128 kbit/s 44.1 kHz stereo frame (417 bytes), optionally with an Info
// header carrying a frame count.
Bytes mp3_frame(std::optional<std::uint32_t> info_frames = std::nullopt) {
  Bytes frame{0xFF, 0xFB, 0x90, 0x64};
  frame.resize(417, 0);
  if (info_frames) {
    std::memcpy(frame.data() + 36, "Info", 4);
    frame[43] = 1;  // flags: frame count present
    for (int i = 0; i < 4; ++i) frame[44 + i] = static_cast<std::uint8_t>(*info_frames >> (24 - 8 * i));
  }
  return frame;
}

TEST(TechnicalReaders, WavFmtAndDataGiveDuration) {
  TempDir dir;
  write_file(dir.path() / "empty.wav", testing::wav_file({}));
  auto empty = tags::read_wav_fmt_technical(dir.path() / "empty.wav");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->sample_rate, 44100);
  EXPECT_EQ(empty->channels, 2);
  EXPECT_EQ(empty->bit_depth, 16);
  EXPECT_EQ(empty->duration_ms, 0);

  // An odd LIST chunk before the data is walked over with its pad byte.
  write_file(dir.path() / "second.wav", testing::wav_file({{"LIST", testing::info_list({{"INAM", "x"}})}}, 176400));
  auto second = tags::read_wav_fmt_technical(dir.path() / "second.wav");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->duration_ms, 1000);

  write_file(dir.path() / "short.wav", Bytes(19, 0));
  EXPECT_FALSE(tags::read_wav_fmt_technical(dir.path() / "short.wav"));
  Bytes short_fmt = testing::wav_file({});
  short_fmt[16] = 14;  // fmt size 14
  write_file(dir.path() / "fmt14.wav", short_fmt);
  EXPECT_FALSE(tags::read_wav_fmt_technical(dir.path() / "fmt14.wav"));
}

TEST(TechnicalReaders, AiffExtendedRateDecodes) {
  EXPECT_EQ(tags::aiff_extended80_sample_rate({0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}), 44100u);
  EXPECT_EQ(tags::aiff_extended80_sample_rate({0x7F, 0xFF, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}), std::nullopt);
  EXPECT_EQ(tags::aiff_extended80_sample_rate({0xC0, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}), std::nullopt);
  EXPECT_EQ(tags::aiff_extended80_sample_rate({0, 0, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}), std::nullopt);
}

TEST(TechnicalReaders, AifcCommIsReadAndOtherFormTypesAreNot) {
  TempDir dir;
  const auto aiff = [](std::string_view form_type) {
    Bytes comm;
    put_be(comm, 2, 2);
    put_be(comm, 88200, 4);
    put_be(comm, 16, 2);
    append(comm, Bytes{0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0});
    append(comm, "NONE");
    comm.resize(24, 0);
    Bytes body;
    append(body, form_type);
    append(body, "COMM");
    put_be(body, comm.size(), 4);
    append(body, comm);
    Bytes file;
    append(file, "FORM");
    put_be(file, body.size(), 4);
    append(file, body);
    return file;
  };
  write_file(dir.path() / "a.aifc", aiff("AIFC"));
  auto info = tags::read_aiff_comm_technical(dir.path() / "a.aifc");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->sample_rate, 44100);
  EXPECT_EQ(info->duration_ms, 2000);
  write_file(dir.path() / "a.aifs", aiff("AIFS"));
  EXPECT_FALSE(tags::read_aiff_comm_technical(dir.path() / "a.aifs"));
}

TEST(TechnicalReaders, FlacStreaminfoAfterPaddingIsRead) {
  TempDir dir;
  Bytes file;
  append(file, "fLaC");
  file.insert(file.end(), {0x01, 0x00, 0x10, 0x00});  // padding block of 4096 bytes
  file.insert(file.end(), 4096, 0);
  file.insert(file.end(), {0x80, 0x00, 0x00, 0x22});  // last block: STREAMINFO, 34 bytes
  Bytes info(34, 0);
  const std::uint64_t g = (std::uint64_t{44100} << 44) | (std::uint64_t{1} << 41) | (std::uint64_t{23} << 36) | 88200;
  for (int i = 0; i < 8; ++i) info[10 + i] = static_cast<std::uint8_t>(g >> (56 - 8 * i));
  append(file, info);
  write_file(dir.path() / "a.flac", file);
  auto read = tags::read_flac_streaminfo_technical(dir.path() / "a.flac");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->sample_rate, 44100);
  EXPECT_EQ(read->channels, 2);
  EXPECT_EQ(read->bit_depth, 24);
  EXPECT_EQ(read->duration_ms, 2000);

  Bytes comment_only;
  append(comment_only, "fLaC");
  comment_only.insert(comment_only.end(), {0x84, 0x00, 0x00, 0x04, 0, 0, 0, 0});
  write_file(dir.path() / "b.flac", comment_only);
  EXPECT_FALSE(tags::read_flac_streaminfo_technical(dir.path() / "b.flac"));
}

TEST(TechnicalReaders, Mp3DurationComesFromInfoHeaderOrConstantBitrate) {
  TempDir dir;
  // 38 frames in an Info header: 38 * 1152 / 44100 s.
  Bytes vbr = testing::id3v2_tag(3, {text_frame("TIT2", "x")});
  append(vbr, mp3_frame(38));
  for (int i = 0; i < 3; ++i) append(vbr, mp3_frame());
  write_file(dir.path() / "vbr.mp3", vbr);
  auto read = tags::read_mp3_first_frame_technical(dir.path() / "vbr.mp3");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->sample_rate, 44100);
  EXPECT_EQ(read->channels, 2);
  EXPECT_EQ(read->duration_ms, 993);

  // 10 frames of 417 bytes at 128 kbit/s, no header: bytes * 8 / 128.
  Bytes cbr;
  for (int i = 0; i < 10; ++i) append(cbr, mp3_frame());
  write_file(dir.path() / "cbr.mp3", cbr);
  read = tags::read_mp3_first_frame_technical(dir.path() / "cbr.mp3");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->duration_ms, 261);
}

TEST(TechnicalReaders, Mp3SyncInsideALeadingTagIsNotAFrame) {
  TempDir dir;
  // A tag larger than the scan window whose data holds a sync pattern, then MPEG-2.5 frames.
  Bytes payload{3};
  payload.insert(payload.end(), 300'000, 'a');
  payload[100] = 0xFF, payload[101] = 0xFB, payload[102] = 0x90, payload[103] = 0x64;
  Bytes file = testing::id3v2_tag(3, {{"TXXX", payload}});
  for (int i = 0; i < 3; ++i) {
    Bytes frame{0xFF, 0xE3, 0x18, 0xC4};  // MPEG-2.5 layer III, 8 kbit/s, 8000 Hz, mono
    frame.resize(72 * 8000 / 8000, 0);
    append(file, frame);
  }
  write_file(dir.path() / "big.mp3", file);
  auto read = tags::read_mp3_first_frame_technical(dir.path() / "big.mp3");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->sample_rate, 8000);
  EXPECT_EQ(read->channels, 1);
}

// The search reads the window's bytes as it goes: frames far into it, at its last bytes and just
// past it are found, or not, as in a window read whole.
TEST(TechnicalReaders, Mp3FramesAreFoundAnywhereInTheScanWindowAndNotPastIt) {
  struct Case {
    std::string name;
    std::size_t silence;  // bytes with no sync before the first frame
    bool info_header;
    std::optional<std::int64_t> duration_ms;
  };
  const Case cases[] = {
      {"after the first read", 20'000, false, 261},
      {"with an Info header after the first read", 10'000, true, 993},
      {"whose header ends the window", 262'140, false, 261},
      {"whose header runs past the window", 262'141, false, std::nullopt},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file(c.silence, 0);
    if (c.info_header) append(file, mp3_frame(38));
    for (int i = 0; i < (c.info_header ? 3 : 10); ++i) append(file, mp3_frame());
    write_file(dir.path() / "x.mp3", file);
    auto read = tags::read_mp3_first_frame_technical(dir.path() / "x.mp3");
    ASSERT_EQ(read.has_value(), c.duration_ms.has_value());
    if (read) {
      EXPECT_EQ(read->sample_rate, 44100);
      EXPECT_EQ(read->duration_ms, c.duration_ms);
    }
  }
}

// ---- lenient ID3v2 ----

TEST(LenientId3, Utf16IsReadByTheMostReadableByteOrder) {
  using id3_lenient::decode_utf16_lenient;
  EXPECT_EQ(decode_utf16_lenient(std::string("\xFF\xFE" "T\0i\0", 6)), "Ti");
  EXPECT_EQ(decode_utf16_lenient(std::string("\xFE\xFF\0T\0i", 6)), "Ti");
  // Big-endian U+00D8 read little-endian is an unpaired surrogate; big-endian wins.
  EXPECT_EQ(decode_utf16_lenient(std::string("\0\xD8", 2)), "\xC3\x98");
  EXPECT_EQ(decode_utf16_lenient(std::string(4, '\0')), "");
}

TEST(LenientId3, FramesDecodeByVersionAndEncoding) {
  TempDir dir;
  Bytes latin{0};
  append(latin, "Caf\xE9");
  Bytes utf16{1, 0xFF, 0xFE, 'A', 0, 'r', 0, 't', 0};
  // A v2.4 frame of 200 bytes: its synchsafe size bytes are 00 00 01 48, not plain 0x148.
  const std::string long_album(199, 'L');
  Bytes tag = testing::id3v2_tag(4, {{"TIT2", latin}, {"TPE1", utf16}, text_frame("TALB", long_album),
                                     text_frame("TRCK", "5/12"), text_frame("TCMP", "1"),
                                     text_frame("TYER", "2001"), text_frame("TDRC", "05/2001")},
                                 16);
  write_file(dir.path() / "a.mp3", tag);
  auto read = id3_lenient::read_id3_tags_lenient(dir.path() / "a.mp3");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->title, "Caf\xC3\xA9");
  EXPECT_EQ(read->artist, "Art");
  EXPECT_EQ(read->album, long_album);
  EXPECT_EQ(read->track_number, 5);
  EXPECT_EQ(read->track_total, 12);
  EXPECT_TRUE(read->is_compilation);
  EXPECT_EQ(read->year, std::nullopt);  // the last year frame decides

  write_file(dir.path() / "v3.mp3", testing::id3v2_tag(3, {text_frame("TALB", long_album), text_frame("TCMP", "TRUE")}));
  read = id3_lenient::read_id3_tags_lenient(dir.path() / "v3.mp3");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->album, long_album);
  EXPECT_FALSE(read->is_compilation);
}

TEST(LenientId3, OversizedFramesEndTheLoopAndKeepWhatCameBefore) {
  TempDir dir;
  Bytes tag = testing::id3v2_tag(3, {text_frame("TIT2", "Kept")});
  // A frame that claims 50 MB inside a small tag.
  append(tag, "TPE1");
  put_be(tag, 50'000'000, 4);
  tag.push_back(0), tag.push_back(0), tag.push_back(3);
  append(tag, "x");
  const std::uint32_t body = static_cast<std::uint32_t>(tag.size() - 10);
  for (int i = 0; i < 4; ++i) tag[6 + i] = static_cast<std::uint8_t>((body >> (21 - 7 * i)) & 0x7F);
  write_file(dir.path() / "a.mp3", tag);
  auto read = id3_lenient::read_id3_tags_lenient(dir.path() / "a.mp3");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->title, "Kept");
  EXPECT_EQ(read->artist, std::nullopt);
}

TEST(LenientId3, Id3v1FillsWhatTheV2TagLeftAndFlacHeadsAreSearched) {
  TempDir dir;
  Bytes v1(128, 0);
  std::memcpy(v1.data(), "TAG", 3);
  std::memcpy(v1.data() + 3, "Song", 4);
  std::memcpy(v1.data() + 33, "Band", 4);
  std::memcpy(v1.data() + 93, "1999", 4);
  v1[126] = 7;
  Bytes file = testing::id3v2_tag(3, {text_frame("TIT2", "V2 Title")});
  file.insert(file.end(), 500, 0x11);
  append(file, v1);
  write_file(dir.path() / "a.mp3", file);
  auto read = id3_lenient::read_id3_tags_lenient(dir.path() / "a.mp3");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->title, "V2 Title");
  EXPECT_EQ(read->artist, "Band");
  EXPECT_EQ(read->year, 1999);
  EXPECT_EQ(read->track_number, 7);

  Bytes flac;
  append(flac, "fLaC");
  flac.insert(flac.end(), 1000, 0);
  append(flac, testing::id3v2_tag(3, {text_frame("TALB", "Hidden")}));
  write_file(dir.path() / "a.flac", flac);
  read = id3_lenient::read_id3_tags_lenient(dir.path() / "a.flac");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->album, "Hidden");

  write_file(dir.path() / "none.mp3", Bytes(300, 0x22));
  EXPECT_FALSE(id3_lenient::read_id3_tags_lenient(dir.path() / "none.mp3"));
  write_file(dir.path() / "empty-tag.mp3", testing::id3v2_tag(3, {}, 20));
  EXPECT_EQ(id3_lenient::read_id3_tags_lenient(dir.path() / "empty-tag.mp3"), id3_lenient::LenientId3Tags{});
}

TEST(LenientId3, FallbackIsAllowedOnlyForTextDecodingFailures) {
  EXPECT_TRUE(id3_lenient::tag_reader_error_allows_lenient_tag_fallback("Frame has INVALID Characters"));
  EXPECT_TRUE(id3_lenient::tag_reader_error_allows_lenient_tag_fallback("bad UTF-16 text"));
  EXPECT_FALSE(id3_lenient::tag_reader_error_allows_lenient_tag_fallback("No such file or directory"));
}

// ---- DSF and DSDIFF ----

TEST(DsdMetadata, DsfGivesTechnicalValuesAndId3Tags) {
  TempDir dir;
  Bytes apic_bad{0};
  append(apic_bad, "application/octet-stream");
  apic_bad.insert(apic_bad.end(), {0, 3, 0, 1, 2, 3});
  Bytes apic_good{0};
  append(apic_good, "JPG");
  apic_good.insert(apic_good.end(), {0, 3, 'd', 0, 0xFF, 0xD8, 0xFF});
  Bytes utf16{1, 0xFF, 0xFE, 'N', 0, 'a', 0};
  Bytes id3 = testing::id3v2_tag(3, {{"TIT2", utf16}, text_frame("TRCK", "5/12"), text_frame("TPOS", "2"),
                                     text_frame("TCMP", "YES"), {"APIC", apic_bad}, {"APIC", apic_good}});
  write_file(dir.path() / "a.dsf", testing::dsf_file(2'822'400, 2, 28'224'000, id3));
  auto read = dsd_metadata::read_dsdiff_metadata(dir.path() / "a.dsf");
  ASSERT_TRUE(read);
  EXPECT_DOUBLE_EQ(read->duration_seconds.value_or(0), 10.0);
  EXPECT_EQ(read->sample_rate, 2'822'400u);
  EXPECT_EQ(read->channels, 2);
  EXPECT_EQ(read->title, "Na");
  EXPECT_EQ(read->track_number, 5);
  EXPECT_EQ(read->track_total, 12);
  EXPECT_EQ(read->disc_number, 2);
  EXPECT_EQ(read->disc_total, std::nullopt);
  EXPECT_TRUE(read->is_compilation);
  ASSERT_TRUE(read->picture);
  EXPECT_EQ(read->picture->mime_type, "image/jpeg");
  EXPECT_EQ(read->picture->bytes, Bytes({0xFF, 0xD8, 0xFF}));

  write_file(dir.path() / "bare.dsf", testing::dsf_file(2'822'400, 2, 28'224'000));
  read = dsd_metadata::read_dsdiff_metadata(dir.path() / "bare.dsf");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->title, std::nullopt);
  EXPECT_FALSE(read->picture);

  write_file(dir.path() / "fmt39.dsf", testing::dsf_file(2'822'400, 2, 28'224'000, {}, 39));
  EXPECT_FALSE(dsd_metadata::read_dsdiff_metadata(dir.path() / "fmt39.dsf"));
}

TEST(DsdMetadata, DsdiffPropertiesTextsAndCompression) {
  TempDir dir;
  Bytes diin = testing::iff_chunk("DITI", testing::dsdiff_text("Title", 5));
  append(diin, testing::iff_chunk("DIAR", testing::dsdiff_text(std::string(5000, 'x'), 5000)));
  write_file(dir.path() / "a.dff", testing::dsdiff_file(2'822'400, 2, 705'600, "DSD ", diin));
  auto read = dsd_metadata::read_dsdiff_metadata(dir.path() / "a.dff");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->title, "Title");
  EXPECT_EQ(read->artist, std::nullopt);
  EXPECT_EQ(read->sample_rate, 2'822'400u);
  EXPECT_EQ(read->channels, 2);
  EXPECT_DOUBLE_EQ(read->duration_seconds.value_or(0), 1.0);
  EXPECT_FALSE(dsd_metadata::embedded_picture_for_path(dir.path() / "a.dff"));

  write_file(dir.path() / "dst.dff", testing::dsdiff_file(2'822'400, 2, 1000, "DST "));
  read = dsd_metadata::read_dsdiff_metadata(dir.path() / "dst.dff");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->duration_seconds);
  EXPECT_EQ(read->sample_rate, 2'822'400u);

  Bytes tiny;
  append(tiny, "FRM8");
  put_be(tiny, 10, 8);
  append(tiny, "DSD ");
  write_file(dir.path() / "tiny.dff", tiny);
  read = dsd_metadata::read_dsdiff_metadata(dir.path() / "tiny.dff");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->sample_rate);
  EXPECT_FALSE(read->title);
}

}  // namespace
}  // namespace corvane::local::scanner
