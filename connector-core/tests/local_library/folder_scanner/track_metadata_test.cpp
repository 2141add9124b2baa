#include "local_library/folder_scanner/track_metadata.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "fixtures/audio_fixtures.hpp"
#include "local_library/local_library_test_support.hpp"
#include "local_library/folder_scanner/cover_store.hpp"

namespace corvane::folder_scanner {
namespace {

namespace stdfs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

Bytes id3v23_frame(std::string_view id, const Bytes& body) {
  Bytes frame;
  append(frame, id);
  for (int shift : {24, 16, 8, 0}) frame.push_back(static_cast<std::uint8_t>(body.size() >> shift));
  frame.insert(frame.end(), {0, 0});
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

Bytes apic(std::uint8_t type, std::uint8_t fill) {
  Bytes body{0};
  append(body, "image/jpeg");
  body.push_back(0);
  body.push_back(type);
  body.push_back(0);
  body.insert(body.end(), 200, fill);
  return id3v23_frame("APIC", body);
}

Bytes id3v23_tag(const std::vector<Bytes>& frames) {
  Bytes content;
  for (const auto& frame : frames) content.insert(content.end(), frame.begin(), frame.end());
  Bytes tag;
  append(tag, "ID3");
  tag.insert(tag.end(), {3, 0, 0});
  for (int shift : {21, 14, 7, 0}) tag.push_back(static_cast<std::uint8_t>((content.size() >> shift) & 0x7f));
  tag.insert(tag.end(), content.begin(), content.end());
  return tag;
}

// The MPEG frames of a file ffmpeg made, without the ID3v2 tag it writes in front.
Bytes mpeg_frames_of(const stdfs::path& mp3) {
  std::ifstream in(mp3, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() > 10 && bytes[0] == 'I' && bytes[1] == 'D' && bytes[2] == '3') {
    const std::size_t size = (bytes[6] << 21) | (bytes[7] << 14) | (bytes[8] << 7) | bytes[9];
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(10 + size));
  }
  return bytes;
}

void write_bytes(const stdfs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class TrackMetadataTest : public local_library_test::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    if (!fixtures::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is needed to make tagged files";
  }
  MetadataRead read(const stdfs::path& path, std::optional<FolderCover> cover = std::nullopt) {
    return read_metadata_outcome(path, std::move(cover), NoCoverStore{}, failures_);
  }
  std::atomic<std::uint32_t> failures_{0};
};

TEST_F(TrackMetadataTest, a_tagged_flac_gives_its_tags_and_properties) {
  const auto path = root_ / "album" / "01 One.flac";
  ASSERT_TRUE(fixtures::make_audio_file(path, {.format = fixtures::AudioFormat::flac,
                                               .seconds = 2.0,
                                               .tags = {{"title", "One"},
                                                        {"artist", "Band"},
                                                        {"album", "Record"},
                                                        {"album_artist", "The Band"},
                                                        {"date", "2019-05-01"},
                                                        {"genre", "Jazz"},
                                                        {"track", "3/12"},
                                                        {"disc", "2"}}}));
  const FolderCover cover{"/covers/folder.jpg", std::string(64, 'f')};
  const MetadataRead got = read(path, cover);
  ASSERT_TRUE(got.track.has_value());
  const ScannedTrack& track = *got.track;
  EXPECT_FALSE(got.read_failed);
  EXPECT_EQ(track.file_path, path.string());
  EXPECT_EQ(track.title, "One");
  EXPECT_EQ(track.artist, "Band");
  EXPECT_EQ(track.album, "Record");
  EXPECT_EQ(track.album_artist, "The Band");
  EXPECT_EQ(track.year, 2019);
  EXPECT_EQ(track.genre, "Jazz");
  EXPECT_EQ(track.track_num, 3u);
  EXPECT_EQ(track.disc_num, 2u);
  EXPECT_EQ(track.duration, 2u);
  EXPECT_EQ(track.sample_rate, 44100u);
  EXPECT_EQ(track.bit_depth, 16u);
  EXPECT_EQ(track.channels, 2);
  EXPECT_EQ(track.format, "FLAC");
  EXPECT_EQ(track.file_size, stdfs::file_size(path));
  EXPECT_FALSE(track.has_cover_art);
  EXPECT_EQ(track.folder_cover_path, cover.path);
  EXPECT_EQ(track.folder_cover_hash, cover.key);
  EXPECT_FALSE(track.source_root.has_value());
  EXPECT_EQ(failures_.load(), 0u);
}

TEST_F(TrackMetadataTest, title_comes_from_the_file_name_only_without_any_tag) {
  const auto made = root_ / "made.mp3";
  ASSERT_TRUE(fixtures::make_audio_file(made, {.format = fixtures::AudioFormat::mp3, .seconds = 0.4, .tags = {}}));
  // ffmpeg's own tag names only the encoder: a tag without a title.
  const MetadataRead tagged = read(made);
  ASSERT_TRUE(tagged.track.has_value());
  EXPECT_FALSE(tagged.track->title.has_value());
  EXPECT_FALSE(tagged.track->duration.has_value()) << "0.4 s has no whole second";
  const auto bare = root_ / "Bare Song.mp3";
  write_bytes(bare, mpeg_frames_of(made));
  const MetadataRead untagged = read(bare);
  ASSERT_TRUE(untagged.track.has_value());
  EXPECT_EQ(untagged.track->title, "Bare Song");
  EXPECT_EQ(untagged.track->format, "MP3");
}

TEST_F(TrackMetadataTest, the_front_cover_is_the_embedded_picture_saved) {
  const auto made = root_ / "made.mp3";
  ASSERT_TRUE(fixtures::make_audio_file(made, {.format = fixtures::AudioFormat::mp3, .seconds = 1.0, .tags = {}}));
  Bytes file = id3v23_tag({id3v23_frame("TIT2", Bytes{0, 'X'}), apic(4, 0xBB), apic(3, 0xFF)});
  const Bytes frames = mpeg_frames_of(made);
  file.insert(file.end(), frames.begin(), frames.end());
  const auto path = root_ / "cover.mp3";
  write_bytes(path, file);
  std::vector<std::pair<std::uint8_t, std::string>> saved;
  // Keeps each picture under a key named by its last byte.
  class SavingStore final : public CoverStore {
   public:
    explicit SavingStore(std::vector<std::pair<std::uint8_t, std::string>>& saved) : saved_(saved) {}
    std::optional<std::string> save_cover(std::span<const std::uint8_t> bytes, std::string_view mime) const override {
      saved_.emplace_back(bytes.back(), std::string(mime));
      return std::string("key-") + std::to_string(bytes.back());
    }
    std::optional<std::string> ingest_file(const stdfs::path&) const override { return std::nullopt; }

   private:
    std::vector<std::pair<std::uint8_t, std::string>>& saved_;
  };
  const SavingStore store(saved);
  const MetadataRead got = read_metadata_outcome(path, std::nullopt, store, failures_);
  ASSERT_TRUE(got.track.has_value());
  EXPECT_EQ(got.track->title, "X");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0], std::make_pair(std::uint8_t{0xFF}, std::string("image/jpeg")));
  EXPECT_EQ(got.track->embedded_cover_hash, "key-255");
  EXPECT_TRUE(got.track->has_cover_art);
}

TEST_F(TrackMetadataTest, reader_failures_give_a_counted_skeleton_or_nothing) {
  const auto damaged = root_ / "Broken Take.flac";
  write_text(damaged, std::string(3000, 'z'));
  const MetadataRead skeleton = read(damaged, FolderCover{"/c.jpg", std::nullopt});
  ASSERT_TRUE(skeleton.track.has_value());
  EXPECT_TRUE(skeleton.read_failed);
  EXPECT_EQ(skeleton.track->title, "Broken Take");
  EXPECT_EQ(skeleton.track->file_size, 3000u);
  EXPECT_EQ(skeleton.track->folder_cover_path, "/c.jpg");
  EXPECT_FALSE(skeleton.track->artist.has_value());
  EXPECT_EQ(failures_.load(), 1u);

  const auto bad_dsd = root_ / "bad.dsf";
  write_text(bad_dsd, "not a dsd file at all");
  const MetadataRead dsd = read(bad_dsd);
  EXPECT_FALSE(dsd.track.has_value());
  EXPECT_TRUE(dsd.read_failed);
  EXPECT_EQ(failures_.load(), 2u);

  EXPECT_FALSE(read(root_ / "missing.flac").track.has_value());
  EXPECT_EQ(failures_.load(), 2u) << "an unreadable file is not a reader failure";
}

TEST_F(TrackMetadataTest, a_dsd_file_rounds_its_duration_up) {
  const auto path = root_ / "Tone.dsf";
  ASSERT_TRUE(fixtures::write_dsf_file(path, {.seconds = 1.2}));
  const MetadataRead got = read(path);
  ASSERT_TRUE(got.track.has_value());
  EXPECT_EQ(got.track->duration, 2u);
  EXPECT_EQ(got.track->bit_depth, 1u);
  EXPECT_EQ(got.track->sample_rate, 2822400u);
  EXPECT_EQ(got.track->title, "Tone");
  EXPECT_EQ(got.track->format, "DSF");
  EXPECT_FALSE(got.track->has_cover_art);
}

}  // namespace
}  // namespace corvane::folder_scanner
