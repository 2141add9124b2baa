#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane-local/artwork/tag_picture_scan.hpp"
#include "lib/taglib/pictures.hpp"
#include "support/tag_fixtures.hpp"
#include "support/test_support.hpp"

namespace corvane::local::artwork {
namespace {

namespace stdfs = std::filesystem;
using testing::Bytes;
using testing::append;

Bytes apic_payload() {
  Bytes payload{0};
  append(payload, std::string_view("image/jpeg\0", 11));
  payload.push_back(3);  // front cover
  payload.push_back(0);  // empty description
  append(payload, "picture bytes");
  return payload;
}

// A FLAC file with a PICTURE block between STREAMINFO and the Vorbis comment.
Bytes flac_with_picture_block() {
  Bytes flac = testing::flac_file({"TITLE=t"}, 4410, 64);
  Bytes block;
  testing::put_be(block, 3, 4);
  const std::string mime = "image/jpeg";
  testing::put_be(block, mime.size(), 4);
  append(block, mime);
  testing::put_be(block, 0, 4);
  for (int i = 0; i < 4; ++i) testing::put_be(block, 0, 4);
  const std::string data = "picture bytes";
  testing::put_be(block, data.size(), 4);
  append(block, data);
  Bytes header{6};
  testing::put_be(header, block.size(), 3);
  const auto after_streaminfo = flac.begin() + 4 + 4 + 34;
  flac.insert(after_streaminfo, block.begin(), block.end());
  flac.insert(flac.begin() + 4 + 4 + 34, header.begin(), header.end());
  return flac;
}

// An ID3v2.4 tag whose first frame carries a plain (not synchsafe) size of 256, as some writers
// put it, followed by an APIC frame.
Bytes id3v24_with_plain_size_before_apic() {
  Bytes body;
  append(body, "TIT2");
  testing::put_be(body, 256, 4);
  body.push_back(0);
  body.push_back(0);
  // Read as synchsafe (128) the frame would end at a zero byte, which reads as padding.
  body.push_back(3);
  body.insert(body.end(), 127, 'a');
  body.push_back(0);
  body.insert(body.end(), 127, 'a');
  const Bytes apic = apic_payload();
  append(body, "APIC");
  testing::put_synchsafe(body, static_cast<std::uint32_t>(apic.size()));
  body.push_back(0);
  body.push_back(0);
  append(body, apic);
  Bytes tag;
  append(tag, "ID3");
  tag.push_back(4);
  tag.push_back(0);
  tag.push_back(0);
  testing::put_synchsafe(tag, static_cast<std::uint32_t>(body.size()));
  append(tag, body);
  return tag;
}

// An ID3v2.2 tag with a PIC frame (three-letter ids, six-byte frame headers).
Bytes id3v22_with_pic() {
  Bytes frame;
  frame.push_back(0);
  append(frame, "JPG");
  frame.push_back(3);
  frame.push_back(0);
  append(frame, "picture bytes");
  Bytes body;
  append(body, "PIC");
  testing::put_be(body, frame.size(), 3);
  append(body, frame);
  Bytes tag;
  append(tag, "ID3");
  tag.push_back(2);
  tag.push_back(0);
  tag.push_back(0);
  testing::put_synchsafe(tag, static_cast<std::uint32_t>(body.size()));
  append(tag, body);
  return tag;
}

Bytes joined(Bytes first, const Bytes& second) {
  append(first, second);
  return first;
}

Bytes with_flag(Bytes tag, std::uint8_t flag) {
  tag[5] |= flag;
  return tag;
}

struct Case {
  std::string what;
  std::string name;
  Bytes bytes;
  bool no_picture;  // the quick look's answer
};

std::vector<Case> cases() {
  const testing::Id3Frame title = testing::text_frame("TIT2", "t");
  const testing::Id3Frame artist = testing::text_frame("TPE1", "a");
  const testing::Id3Frame apic{"APIC", apic_payload()};
  const Bytes plain_flac = testing::flac_file({"TITLE=t"}, 4410, 64);
  const Bytes tagged_id3 = testing::id3v2_tag(3, {title, artist});
  return {
      {"plain FLAC", "a.flac", plain_flac, true},
      {"plain FLAC, upper-case extension", "a.FLAC", plain_flac, true},
      {"FLAC with a PICTURE block", "a.flac", flac_with_picture_block(), false},
      {"FLAC behind an ID3v2 tag with APIC", "a.flac", joined(testing::id3v2_tag(3, {apic}), plain_flac), false},
      {"FLAC cut inside its metadata blocks", "a.flac", Bytes(plain_flac.begin(), plain_flac.begin() + 50), false},
      {"FLAC named .mp3", "a.mp3", plain_flac, false},
      {"MP3, ID3v2.3 without pictures", "a.mp3", testing::mp3_file(tagged_id3, 8), true},
      {"MP3, ID3v2.4 with padding", "a.mp3", testing::mp3_file(testing::id3v2_tag(4, {title}, 512), 8), true},
      {"MP3, ID3v2.3 with APIC", "a.mp3", testing::mp3_file(testing::id3v2_tag(3, {title, apic}), 8), false},
      {"MP3, ID3v2.4 with APIC", "a.mp3", testing::mp3_file(testing::id3v2_tag(4, {apic, title}), 8), false},
      {"MP3, ID3v2.4 plain frame size hiding APIC", "a.mp3",
       testing::mp3_file(id3v24_with_plain_size_before_apic(), 8), false},
      {"MP3, ID3v2.2 with PIC", "a.mp3", testing::mp3_file(id3v22_with_pic(), 8), false},
      {"MP3, unsynchronised tag", "a.mp3", testing::mp3_file(with_flag(tagged_id3, 0x80), 8), false},
      {"MP3, extended header", "a.mp3", testing::mp3_file(with_flag(tagged_id3, 0x40), 8), false},
      {"MP3 cut inside its tag", "a.mp3", Bytes(tagged_id3.begin(), tagged_id3.end() - 3), false},
      {"MP3 without a leading tag", "a.mp3", testing::mp3_file({}, 8), false},
      {"Ogg file", "a.ogg", Bytes{'O', 'g', 'g', 'S', 0, 2, 0, 0}, false},
  };
}

std::size_t pictures_the_tag_reader_finds(const stdfs::path& path) {
  auto tags = taglib::read_tag_pictures(path);
  if (!tags) return 0;
  std::size_t found = 0;
  for (const auto& pictures : *tags) found += pictures.size();
  return found;
}

// The quick look answers "no picture" for the files it can tell, and never for a file in which
// the full tag reader finds a picture: whatever it passes on, the full reader still sees.
TEST(TagPictureScan, SaysNoPictureOnlyWhereTheTagReaderFindsNone) {
  testing::TempDir dir;
  const std::vector<Case> all = cases();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Case& c = all[i];
    const stdfs::path folder = dir.path() / std::to_string(i);
    stdfs::create_directories(folder);
    const stdfs::path file = folder / c.name;
    testing::write_file(file, c.bytes);
    const bool no_picture = front_tags_hold_no_picture(file);
    EXPECT_EQ(no_picture, c.no_picture) << c.what;
    if (no_picture) {
      EXPECT_EQ(pictures_the_tag_reader_finds(file), 0u) << c.what;
    }
  }
  EXPECT_FALSE(front_tags_hold_no_picture(dir.path() / "missing.flac"));
}

// The fixtures with a picture hold one the full reader finds, so the cases above that answer
// "maybe" are the ones that need it.
TEST(TagPictureScan, FixturesWithPicturesAreReadByTheTagReader) {
  testing::TempDir dir;
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, Bytes>>{
           {"picture.flac", flac_with_picture_block()},
           {"apic23.mp3", testing::mp3_file(testing::id3v2_tag(3, {testing::Id3Frame{"APIC", apic_payload()}}), 8)},
           {"apic24.mp3", testing::mp3_file(id3v24_with_plain_size_before_apic(), 8)},
           {"pic22.mp3", testing::mp3_file(id3v22_with_pic(), 8)}}) {
    testing::write_file(dir.path() / name, bytes);
    EXPECT_EQ(pictures_the_tag_reader_finds(dir.path() / name), 1u) << name;
  }
}

}  // namespace
}  // namespace corvane::local::artwork
