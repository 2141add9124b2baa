#include <gtest/gtest.h>

#include <filesystem>

#include "audio/dsd_demuxer.hpp"
#include "fixtures/dsd_aiff_fixtures.hpp"

namespace corvane::dsd_demuxer {
namespace {

using fixtures::DsdiffContent;
using fixtures::DsfContent;

Result<DsdStreamInfo> parse(const std::vector<std::uint8_t>& bytes) {
  MemoryDsdReader reader(bytes);
  return parse_dsd_stream(reader);
}

// Every byte each channel gets from the walk, in order.
std::vector<fixtures::DsdChannel> walk_all(const std::vector<std::uint8_t>& bytes, std::uint64_t first = 0,
                                           std::uint64_t count = ~0ull) {
  MemoryDsdReader reader(bytes);
  auto info = parse_dsd_stream(reader);
  EXPECT_TRUE(info.ok());
  std::vector<fixtures::DsdChannel> got(info->channels);
  auto walked = walk_dsd_payload(reader, *info, first, count, [&](ChannelRuns runs) {
    EXPECT_EQ(runs.size(), got.size());
    for (std::size_t c = 0; c < runs.size(); ++c) {
      EXPECT_EQ(runs[c].size(), runs[0].size());
      got[c].insert(got[c].end(), runs[c].begin(), runs[c].end());
    }
    return Status();
  });
  EXPECT_TRUE(walked.ok()) << walked.error().message;
  return got;
}

TEST(DsdStreamParse, ReadsDsfAndDsdiffHeadersIncludingTheAwkwardOnes) {
  const auto stereo = fixtures::random_dsd_channels(2, 5000, 1);
  const auto six = fixtures::random_dsd_channels(6, 3001, 2);

  auto dsf = parse(fixtures::dsf_file({.channels = stereo}));
  ASSERT_TRUE(dsf.ok()) << dsf.error().message;
  EXPECT_EQ(dsf->container, DsdContainer::Dsf);
  EXPECT_EQ(dsf->channels, 2);
  EXPECT_EQ(dsf->sample_rate, 2822400u);
  EXPECT_EQ(dsf->block_size, 4096u);
  EXPECT_EQ(dsf->data_offset, 28u + 52u + 12u);
  EXPECT_EQ(dsf->data_len, 2u * 2u * 4096u);
  EXPECT_EQ(dsf->sample_count, 5000u * 8u);
  EXPECT_TRUE(dsf->lsb_first);
  EXPECT_EQ(debug_text(dsf->container), "Dsf");

  EXPECT_FALSE(parse(fixtures::dsf_file({.channels = stereo, .bits_per_sample = 8}))->lsb_first);

  for (const bool after : {false, true}) {
    SCOPED_TRACE(after ? "properties after the payload" : "properties first");
    auto dff = parse(fixtures::dsdiff_file({.channels = six, .dsd_rate = 5644800, .properties_after_payload = after}));
    ASSERT_TRUE(dff.ok()) << dff.error().message;
    EXPECT_EQ(dff->container, DsdContainer::Dff);
    EXPECT_EQ(dff->channels, 6);
    EXPECT_EQ(dff->sample_rate, 5644800u);
    EXPECT_EQ(dff->block_size, 4096u);
    EXPECT_EQ(dff->data_len, 6u * 3001u);
    EXPECT_FALSE(dff->lsb_first);
    EXPECT_EQ(debug_text(dff->container), "Dff");
  }
}

TEST(DsdStreamParse, BadAndHostileHeadersGiveTheirErrorTexts) {
  const auto channels = fixtures::random_dsd_channels(2, 100, 3);
  const auto dsf = fixtures::dsf_file({.channels = channels});
  const auto dff = fixtures::dsdiff_file({.channels = channels});
  auto with = [](std::vector<std::uint8_t> bytes, std::size_t at, std::vector<std::uint8_t> patch) {
    std::copy(patch.begin(), patch.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    return bytes;
  };
  auto cut = [](const std::vector<std::uint8_t>& bytes, std::size_t size) {
    return std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
  };
  std::vector<std::uint8_t> frm8_too_small = {'F', 'R', 'M', '8', 0, 0, 0, 0, 0, 0, 0, 4, 'D', 'S', 'D', ' '};
  DsdiffContent no_rate_spec{.channels = channels};
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string error;
  } cases[] = {
      {"empty", {}, "Read magic: failed to fill whole buffer"},
      {"bad magic", {'R', 'I', 'F', 'F', 0, 0}, "Not a DSD file (bad magic)"},
      {"dsf cut in the DSD chunk", cut(dsf, 10), "DSD chunk size: failed to fill whole buffer"},
      {"dsf cut before the metadata pointer", cut(dsf, 22), "ID3 offset: failed to fill whole buffer"},
      {"dsf without fmt", with(dsf, 28, {'x', 'm', 't', ' '}), "Missing fmt chunk"},
      {"dsf fmt too small", with(dsf, 32, {40, 0, 0, 0, 0, 0, 0, 0}), "fmt chunk too small: 40 bytes"},
      {"dsf fmt cut", cut(dsf, 60), "fmt data: failed to fill whole buffer"},
      {"dsf without data", with(dsf, 80, {'d', 'a', 't', 'x'}), "Missing data chunk"},
      {"dsf data chunk under 12 bytes", with(dsf, 84, {3, 0, 0, 0, 0, 0, 0, 0}), "data chunk too small: 3 bytes"},
      {"dsf huge fmt size",
       with(dsf, 32, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), "Seek data: offset out of range"},
      {"dff wrong form", with(dff, 12, {'A', 'I', 'F', 'F'}), "FRM8 form type not DSD"},
      {"dff cut in the size", cut(dff, 9), "FRM8 size: failed to fill whole buffer"},
      {"dff walk cannot start", frm8_too_small, "Missing sample rate in DFF"},
      {"dff DST", fixtures::dsdiff_file({.channels = channels, .compression = "DST "}),
       "DST-compressed DFF not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse(c.bytes);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message, c.error);
  }
  // A DSD chunk missing from a file that has its properties; one without "CHNL".
  auto no_payload = dff;
  const std::string needle = "DSD ";
  auto found = std::search(no_payload.begin() + 16, no_payload.end(), needle.begin(), needle.end());
  // The second "DSD " after the form type is the payload chunk.
  found = std::search(found + 4, no_payload.end(), needle.begin(), needle.end());
  ASSERT_NE(found, no_payload.end());
  std::copy_n("XSD ", 4, found);
  EXPECT_EQ(parse(no_payload).error().message, "Missing DSD data chunk");
  auto no_channels = dff;
  const std::string chnl = "CHNL";
  std::copy_n("XHNL", 4, std::search(no_channels.begin(), no_channels.end(), chnl.begin(), chnl.end()));
  EXPECT_EQ(parse(no_channels).error().message, "Missing channel count in DFF");
}

TEST(DsdStreamParse, SizesAreCappedByTheFileAndTheWalkRefusesAPayloadThatEndsEarly) {
  const auto channels = fixtures::random_dsd_channels(2, 9000, 4);
  auto dsf = fixtures::dsf_file({.channels = channels});
  const std::size_t full = dsf.size();
  dsf.resize(full - 5000);
  auto info = parse(dsf);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->data_offset + info->data_len, dsf.size());

  // A reader that cannot tell its size finds the payload short while walking: an error, never
  // a shorter conversion taken for the whole.
  class SizelessReader final : public DsdReader {
   public:
    explicit SizelessReader(std::span<const std::uint8_t> bytes) : inner_(bytes) {}
    Result<std::size_t> read(std::span<std::uint8_t> buffer) override { return inner_.read(buffer); }
    Status seek(std::uint64_t position) override { return inner_.seek(position); }
    std::optional<std::uint64_t> size() const override { return std::nullopt; }

   private:
    MemoryDsdReader inner_;
  };
  SizelessReader reader(dsf);
  auto sizeless = parse_dsd_stream(reader);
  ASSERT_TRUE(sizeless.ok());
  EXPECT_GT(sizeless->data_offset + sizeless->data_len, dsf.size());
  auto walked = walk_dsd_payload(reader, *sizeless, 0, ~0ull, [](ChannelRuns) { return Status(); });
  ASSERT_FALSE(walked.ok());
  EXPECT_NE(walked.error().message.find("DSD data ends at payload byte"), std::string::npos) << walked.error().message;
}

TEST(DsdPayloadWalk, GivesEachChannelItsBytesEarliestBitFirstInEveryContainer) {
  const auto stereo = fixtures::random_dsd_channels(2, 40000, 5);
  const auto six = fixtures::random_dsd_channels(6, 20001, 6);
  EXPECT_EQ(walk_all(fixtures::dsf_file({.channels = stereo})), stereo);
  EXPECT_EQ(walk_all(fixtures::dsf_file({.channels = stereo, .block_size = 1000})), stereo);
  EXPECT_EQ(walk_all(fixtures::dsf_file({.channels = stereo, .bits_per_sample = 8})), stereo);
  EXPECT_EQ(walk_all(fixtures::dsdiff_file({.channels = six})), six);
  // A cut last frame belongs to no frame.
  EXPECT_EQ(walk_all(fixtures::dsdiff_file({.channels = six, .trailing_bytes = 5})), six);

  // A middle piece: from byte 4095 of each channel, across a block boundary.
  const auto piece = walk_all(fixtures::dsf_file({.channels = stereo}), 4095, 5000);
  for (std::size_t c = 0; c < 2; ++c) {
    EXPECT_EQ(piece[c], fixtures::DsdChannel(stereo[c].begin() + 4095, stereo[c].begin() + 9095));
  }
}

TEST(DsdPayloadWalk, TheDsfSampleCountEndsTheAudioBeforeTheBlockFill) {
  const auto channels = fixtures::random_dsd_channels(2, 1000, 7);
  // The fill of the last block looks like audio; the sample count says where audio ends.
  const auto dsf = fixtures::dsf_file({.channels = channels, .fill_with_audio_like_bytes = true});
  auto info = parse(dsf);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(channel_byte_count(*info), 1000u);
  EXPECT_EQ(walk_all(dsf), channels);
  // 8001 bits: the partial byte carries no whole output of any consumer.
  auto odd = parse(fixtures::dsf_file({.channels = channels, .sample_count = 8001}));
  EXPECT_EQ(channel_byte_count(*odd), 1000u);
  auto zero = parse(fixtures::dsf_file({.channels = channels, .sample_count = 0}));
  EXPECT_EQ(channel_byte_count(*zero), 0u);
}

TEST(DsdPayloadWalk, ZeroChannelsRateOrBlockSizeAreRefusedBeforeAnyDivision) {
  DsdStreamInfo info;
  info.container = DsdContainer::Dsf;
  info.data_len = 4096;
  info.sample_rate = 2822400;
  info.block_size = 4096;
  EXPECT_EQ(check_decodable(info).error().message, "DSD stream has no channels");
  EXPECT_EQ(channel_byte_count(info), 0u);
  info.channels = 2;
  info.block_size = 0;
  EXPECT_EQ(check_decodable(info).error().message, "DSF block size is 0");
  info.block_size = 4096;
  info.sample_rate = 0;
  EXPECT_EQ(check_decodable(info).error().message, "DSD stream has a sample rate of 0");
  // Per-channel state is never sized by a header claiming thousands of channels.
  info.sample_rate = 2822400;
  info.channels = 11025;
  EXPECT_EQ(check_decodable(info).error().message, "DSD stream has 11025 channels; at most 64 are supported");
}

TEST(DsdReferences, PathsAndUrlsAreToldApart) {
  EXPECT_TRUE(is_dsd_url("http://h/a/Track.DSF?sig=1"));
  EXPECT_TRUE(is_dsd_url("http://h/a/b.dff"));
  EXPECT_TRUE(is_dsd_url("file:///m/a.dsdiff"));
  EXPECT_FALSE(is_dsd_url("http://h/play?file=a.dsf&x=1"));
  EXPECT_FALSE(is_dsd_url("http://h/a.dsd"));

  const auto dir = std::filesystem::path(::testing::TempDir()) / ("dsd-ref-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "folder.dsf");
  fixtures::write_bytes(dir / "a b.dsf", {1});
  EXPECT_EQ(local_media_path("file://localhost" + (dir / "a b.dsf").string()), dir / "a b.dsf");
  EXPECT_EQ(local_media_path((dir / "a b.dsf").string()), dir / "a b.dsf");
  EXPECT_FALSE(local_media_path("file://" + (dir / "a%20b.dsf").string()).has_value());
  EXPECT_FALSE(local_media_path((dir / "folder.dsf").string()).has_value());
  EXPECT_FALSE(local_media_path("http://h/a.dsf").has_value());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::dsd_demuxer
