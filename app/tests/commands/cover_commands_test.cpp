#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_handler.hpp"
#include "commands/command_bodies.hpp"
#include "common/base64.hpp"
#include "fixtures/audio_fixtures.hpp"
#include "covers/cover_cache.hpp"
#include "lib/vips/image.hpp"
#include "local_library/library_runtime.hpp"
#include "local_library/sources/sources.hpp"
#include "local_library/writes/catalog_wipe_marker.hpp"
#include "support/library_engine_reset.hpp"

namespace corvane::app::commands {
namespace {

struct CoverAnswer {
  bool resolved = false;
  std::string json_text;
};

CoverAnswer invoke(CommandBody command, const std::string& name, nlohmann::json args,
                   std::shared_ptr<local_library::LibraryRuntime> library = nullptr) {
  CoverAnswer answer;
  CommandInvocation invocation{name, std::move(args), AnswerChannel([&](bool resolved, std::string text) {
                                 answer.resolved = resolved;
                                 answer.json_text = std::move(text);
                               }),
                               {}};
  invocation.context.library = std::move(library);
  const Command* row = find_command(name);
  EXPECT_TRUE(row != nullptr && row->body == command) << name;
  if (row != nullptr) run_command_body(*row, invocation);
  return answer;
}

class CoverCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-cover-commands-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ::setenv("CORVANE_SUPPORT_DIR", root_.c_str(), 1);
    test_support::reset_library_engine_state(*library_->core);
  }
  void TearDown() override {
    test_support::reset_library_engine_state(*library_->core);
    ::unsetenv("CORVANE_SUPPORT_DIR");
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path root_;
  std::shared_ptr<local_library::LibraryRuntime> library_ = test_support::library_with_own_engine();
};

TEST_F(CoverCommandsTest, read_cover_art_answers_base64_with_the_type_or_null) {
  auto png = vips::encode_gradient_image(320, 240, 3, vips::Format::Png);
  ASSERT_TRUE(png.ok());
  const auto hash = cover_cache::save_cover(*png, "image/png");
  ASSERT_TRUE(hash);

  const CoverAnswer full = invoke(read_cover_art, "read_cover_art", {{"hash", *hash}}, library_);
  ASSERT_TRUE(full.resolved) << full.json_text;
  const auto reply = nlohmann::json::parse(full.json_text);
  EXPECT_EQ(full.json_text.find("{\"data\":"), 0u);
  EXPECT_EQ(reply["mime_type"], "image/png");
  EXPECT_EQ(*base64::decode(reply["data"].get<std::string>()), std::string(png->begin(), png->end()));

  // A thumbnail by its key (the first 16 digits of the cover's hash); by hash it goes through
  // the catalogue's albums, which this test has none of.
  const CoverAnswer thumb =
      invoke(read_cover_art, "read_cover_art", {{"hash", hash->substr(0, 16)}, {"preferThumb", true}}, library_);
  ASSERT_TRUE(thumb.resolved);
  EXPECT_EQ(nlohmann::json::parse(thumb.json_text)["mime_type"], "image/jpeg");

  const CoverAnswer none =
      invoke(read_cover_art, "read_cover_art", {{"hash", std::string(64, 'a')}, {"preferThumb", nullptr}}, library_);
  EXPECT_TRUE(none.resolved);
  EXPECT_EQ(none.json_text, "null");

  const CoverAnswer missing = invoke(read_cover_art, "read_cover_art", nlohmann::json::object(), library_);
  EXPECT_FALSE(missing.resolved);
  const CoverAnswer mistyped = invoke(read_cover_art, "read_cover_art", {{"hash", 12}}, library_);
  EXPECT_FALSE(mistyped.resolved);
}

// The eviction writes behind the catalogue's write gate, which refuses while a wipe is pending.
TEST_F(CoverCommandsTest, eviction_during_a_wipe_answers_the_rebuilding_refusal) {
  ASSERT_TRUE(local_library::catalog_wipe_marker::write_wipe_pending_marker(local_library::catalog_wipe_marker::FullWipe{}));
  const CoverAnswer answer =
      invoke(local_library_evict_enrichment_covers, "local_library_evict_enrichment_covers", {{"dryRun", true}},
             library_);
  EXPECT_FALSE(answer.resolved);
  EXPECT_NE(answer.json_text.find("library_rebuilding"), std::string::npos) << answer.json_text;
}

class FolderCoverCommandsTest : public CoverCommandsTest {
 protected:
  void SetUp() override {
    CoverCommandsTest::SetUp();
    music_ = root_ / "Music";
    std::filesystem::create_directories(music_);
    sources::LibrarySource source;
    source.id = "s1";
    source.path = music_.string();
    source.label = "Music";
    ASSERT_TRUE(sources::write_sources_json_inner({source}, sources::SourcesWriteIntent::Normal));
  }
  static void write(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string jpeg() {
    auto encoded = vips::encode_gradient_image(64, 48, 3, vips::Format::Jpeg);
    EXPECT_TRUE(encoded.ok());
    return encoded.ok() ? std::string(encoded->begin(), encoded->end()) : std::string();
  }
  static std::string png() {
    auto encoded = vips::encode_gradient_image(64, 48, 3, vips::Format::Png);
    EXPECT_TRUE(encoded.ok());
    return encoded.ok() ? std::string(encoded->begin(), encoded->end()) : std::string();
  }
  // An MP3 file whose ID3v2.3 tag holds one front-cover picture marked with `mime`.
  static void write_mp3_with_picture(const std::filesystem::path& path, const std::string& mime,
                                     const std::string& picture) {
    fixtures::AudioSpec spec;
    spec.format = fixtures::AudioFormat::mp3;
    spec.seconds = 0.2;
    ASSERT_TRUE(fixtures::make_audio_file(path.string() + ".audio", spec));
    std::ifstream audio_file(path.string() + ".audio", std::ios::binary);
    const std::string audio((std::istreambuf_iterator<char>(audio_file)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path.string() + ".audio");
    const std::string body = std::string(1, '\0') + mime + '\0' + '\x03' + '\0' + picture;
    std::string frame = "APIC";
    for (int shift : {24, 16, 8, 0}) frame.push_back(static_cast<char>((body.size() >> shift) & 0xFF));
    frame += std::string(2, '\0') + body;
    std::string tag = std::string("ID3\x03\0\0", 6);
    for (int shift : {21, 14, 7, 0}) tag.push_back(static_cast<char>((frame.size() >> shift) & 0x7F));
    write(path, tag + frame + audio);
  }
  // An Ogg Vorbis file whose comments hold one METADATA_BLOCK_PICTURE front cover marked `mime`.
  static void write_ogg_with_picture(const std::filesystem::path& path, const std::string& mime,
                                     const std::string& picture) {
    const auto be32 = [](std::size_t value) {
      std::string out;
      for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((value >> shift) & 0xFF));
      return out;
    };
    const std::string block = be32(3) + be32(mime.size()) + mime + be32(0) + std::string(16, '\0') +
                              be32(picture.size()) + picture;
    std::filesystem::create_directories(path.parent_path());
    ASSERT_TRUE(fixtures::run_quietly({"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-t", "0.2", "-i",
                                       "anullsrc=r=44100:cl=mono", "-c:a", "libvorbis", "-metadata",
                                       "METADATA_BLOCK_PICTURE=" + base64::encode(block), path.string()}));
  }
  // An AAC file in MP4 whose "covr" item holds `picture`, its data atom marked JPEG (13) or PNG (14).
  static void write_m4a_with_cover(const std::filesystem::path& path, const std::string& picture, char marked_type) {
    std::filesystem::create_directories(path.parent_path());
    const std::filesystem::path image = path.string() + ".png";
    write(image, picture);
    ASSERT_TRUE(fixtures::run_quietly({"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-t", "0.2", "-i",
                                       "anullsrc=r=44100:cl=mono", "-i", image.string(), "-map", "0:a", "-map", "1:v",
                                       "-c:a", "aac", "-c:v", "copy", "-disposition:v", "attached_pic", "-f", "mp4",
                                       path.string()}));
    std::filesystem::remove(image);
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t covr = bytes.find("covr");
    ASSERT_NE(covr, std::string::npos);
    ASSERT_EQ(bytes.substr(covr + 8, 4), "data");
    bytes[covr + 15] = marked_type;
    write(path, bytes);
  }
  static std::string answer_text(const CoverAnswer& answer) {
    const auto parsed = nlohmann::json::parse(answer.json_text, nullptr, false);
    return parsed.is_string() ? parsed.get<std::string>() : answer.json_text;
  }
  // Peak resident memory since the last reset, in bytes.
  static std::uint64_t peak_rss_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
  }
  std::filesystem::path music_;
};

TEST_F(FolderCoverCommandsTest, folder_covers_are_shown_only_when_they_resolve_inside_a_source_and_are_images) {
  const std::string image = jpeg();
  const std::string text = "root:$6$salt$hash:19000:0:99999:7:::\n" + std::string(200, 's');
  write(root_ / "Private" / "private.jpg", image);
  write(root_ / "Private" / "shadow", text);
  write(music_ / "Shared" / "art.jpg", image);
  write(music_ / "Text" / "cover.jpg", text);
  write(music_ / "Mixed" / "cover.jpg", image);
  for (const char* folder : {"Linked", "LinkedImage", "InsideLink", "Mixed"}) std::filesystem::create_directories(music_ / folder);
  std::filesystem::create_symlink(root_ / "Private" / "shadow", music_ / "Linked" / "cover.jpg");
  std::filesystem::create_symlink(root_ / "Private" / "private.jpg", music_ / "LinkedImage" / "folder.jpg");
  std::filesystem::create_symlink(music_ / "Shared" / "art.jpg", music_ / "InsideLink" / "cover.jpg");
  std::filesystem::create_symlink(root_ / "Private" / "shadow", music_ / "Mixed" / "folder.jpg");

  struct Case {
    std::string folder;
    std::string refusal;  // empty: the image is shown
  };
  const std::vector<Case> cases = {
      {"Linked", "cover.jpg resolves outside the library folders"},
      {"LinkedImage", "folder.jpg resolves outside the library folders"},
      {"Text", "cover.jpg is not an image"},
      {"InsideLink", ""},
      {"Mixed", ""},
  };
  for (const Case& c : cases) {
    const CoverAnswer answer = invoke(read_cover_art_from_path, "read_cover_art_from_path",
                                      {{"albumPath", (music_ / c.folder).string()}});
    if (c.refusal.empty()) {
      ASSERT_TRUE(answer.resolved) << c.folder << ": " << answer.json_text;
      EXPECT_EQ(*base64::decode(nlohmann::json::parse(answer.json_text)["data"].get<std::string>()), image) << c.folder;
      continue;
    }
    EXPECT_FALSE(answer.resolved) << c.folder;
    const std::string expected = "cover refused: " + (music_ / c.folder).string() + "/" + c.refusal;
    EXPECT_EQ(answer_text(answer).rfind(expected, 0), 0u) << answer_text(answer);
  }
  EXPECT_FALSE(std::filesystem::exists(cover_cache::cache_dir()));
}

TEST_F(FolderCoverCommandsTest, a_folder_cover_over_the_read_cap_is_refused_without_being_read) {
  const std::uintmax_t size = 48u * 1024 * 1024;
  const auto cover = music_ / "Huge" / "cover.jpg";
  write(cover, "\xFF\xD8\xFF\xE0");
  std::filesystem::resize_file(cover, size);  // sparse: no disk, but a read would fill memory

  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
  const std::uint64_t before = peak_rss_bytes();
  const CoverAnswer answer =
      invoke(read_cover_art_from_path, "read_cover_art_from_path", {{"albumPath", (music_ / "Huge").string()}});
  const std::uint64_t peak = peak_rss_bytes();

  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(answer_text(answer), "cover refused: " + cover.string() + " is too large (50331648 bytes; at most 20971520)");
  EXPECT_LT(peak - std::min(peak, before), 16u * 1024 * 1024);
}

// Each file's tags declare 40 MiB over a sparse 48 MiB file: read, the tag would fill memory
// before its picture could be judged against the cover cap.
TEST_F(FolderCoverCommandsTest, an_audio_file_whose_tags_declare_more_than_a_cover_is_passed_over_unread) {
  const std::uint32_t declared = 40u * 1024 * 1024;
  const auto synchsafe = [](std::uint32_t value) {
    std::string out;
    for (int shift : {21, 14, 7, 0}) out.push_back(static_cast<char>((value >> shift) & 0x7F));
    return out;
  };
  const auto be = [](std::uint32_t value, int bytes) {
    std::string out;
    for (int at = bytes - 1; at >= 0; --at) out.push_back(static_cast<char>((value >> (8 * at)) & 0xFF));
    return out;
  };
  const auto le32 = [](std::uint32_t value) {
    std::string out;
    for (int at = 0; at < 4; ++at) out.push_back(static_cast<char>((value >> (8 * at)) & 0xFF));
    return out;
  };
  const std::string id3_header = std::string("ID3\x03\0\0", 6) + synchsafe(declared);
  const std::string streaminfo = std::string(1, '\0') + be(34, 3) + be(4096, 2) + be(4096, 2) + std::string(6, '\0') +
                                 be(44100u << 12 | 1u << 9 | 15u << 4, 4) + std::string(20, '\0');
  const std::string fmt_chunk = "fmt " + le32(16) + std::string("\x01\0\x02\0", 4) + le32(44100) + le32(176400) +
                                std::string("\x04\0\x10\0", 4);
  const auto ogg_page = [&](char type, std::uint32_t sequence, const std::string& lacing) {
    return "OggS" + std::string(1, '\0') + std::string(1, type) + std::string(8, '\0') + le32(1) + le32(sequence) +
           std::string(4, '\0') + std::string(1, static_cast<char>(lacing.size())) + lacing;
  };
  // A comment packet spread over pages of 255 full segments each, 40 MiB in all; the last
  // segment, empty, ends it.
  constexpr std::uint64_t kOggPageBytes = 27 + 255 + 255 * 255;
  const std::uint32_t comment_page_count = (declared + 255 * 255 - 1) / (255 * 255);
  std::vector<std::pair<std::uint64_t, std::string>> comment_pages;
  const std::string identification = ogg_page('\x02', 0, std::string(1, '\x1e')) + "\x01vorbis" + std::string(23, '\0');
  for (std::uint32_t page = 0; page < comment_page_count; ++page) {
    const bool last = page + 1 == comment_page_count;
    const std::string lacing = last ? std::string(254, '\xff') + '\0' : std::string(255, '\xff');
    comment_pages.emplace_back(identification.size() + page * kOggPageBytes,
                               ogg_page(page == 0 ? '\0' : '\x01', page + 1, lacing));
  }
  // moov/udta/meta/ilst with one "covr" item that says it holds 40 MiB.
  const std::string item_list = be(declared, 4) + "ilst" + be(declared - 8, 4) + "covr" + be(declared - 16, 4) +
                                "data" + be(13, 4) + be(0, 4);
  const std::string meta = be(declared + 12, 4) + "meta" + std::string(4, '\0') + item_list;
  const std::string udta = be(declared + 20, 4) + "udta" + meta;
  const std::string mp4_head = be(20, 4) + "ftypM4A " + be(0, 4) + "M4A " + be(declared + 28, 4) + "moov" + udta;
  struct Case {
    std::string file;
    std::string head;
    std::vector<std::pair<std::uint64_t, std::string>> later = {};  // more bytes at offsets
  };
  const std::vector<Case> cases = {
      {"leading-id3.mp3", id3_header},
      {"flac-picture.flac", "fLaC" + streaminfo + std::string(1, '\x86') + be(declared, 3)},
      {"id3-before-flac.flac", std::string("ID3\x03\0\0", 6) + synchsafe(0) + "fLaC" + streaminfo +
                                   std::string(1, '\x86') + be(declared, 3)},
      {"wav-id3-chunk.wav", "RIFF" + le32(48u * 1024 * 1024 - 8) + "WAVE" + fmt_chunk + "id3 " + le32(64) + id3_header},
      {"aiff-id3-chunk.aiff", "FORM" + be(48u * 1024 * 1024 - 8, 4) + "AIFF" + "ID3 " + be(declared, 4) + id3_header},
      {"vorbis-comments.ogg", identification, comment_pages},
      {"mp4-covr.m4a", mp4_head},
  };
  for (const Case& c : cases) {
    const auto folder = music_ / ("Tagged " + c.file);
    write(folder / c.file, c.head);
    std::filesystem::resize_file(folder / c.file, 48u * 1024 * 1024);
    {
      std::fstream file(folder / c.file, std::ios::in | std::ios::out | std::ios::binary);
      for (const auto& [offset, bytes] : c.later) {
        file.seekp(static_cast<std::streamoff>(offset));
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      }
    }

    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t before = peak_rss_bytes();
    const CoverAnswer answer =
        invoke(read_cover_art_from_path, "read_cover_art_from_path", {{"albumPath", folder.string()}});
    const std::uint64_t peak = peak_rss_bytes();

    EXPECT_TRUE(answer.resolved) << c.file << ": " << answer.json_text;
    EXPECT_EQ(answer.json_text, "null") << c.file;
    EXPECT_LT(peak - std::min(peak, before), 16u * 1024 * 1024) << c.file;
  }
}

TEST_F(FolderCoverCommandsTest, a_cover_is_answered_only_when_its_bytes_start_as_its_type_does) {
  if (!fixtures::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is needed to write the MP3, Ogg and MP4 fixtures";
  const std::string jpeg_bytes = jpeg();
  const std::string png_bytes = png();
  write(music_ / "PngNamedJpg" / "cover.jpg", png_bytes);
  write(music_ / "PngNamedPng" / "cover.png", png_bytes);
  write_mp3_with_picture(music_ / "EmbeddedMislabelled" / "01.mp3", "image/jpeg", png_bytes);
  write_mp3_with_picture(music_ / "EmbeddedJpeg" / "01.mp3", "image/jpeg", jpeg_bytes);
  write_mp3_with_picture(music_ / "EmbeddedPng" / "01.mp3", "image/png", png_bytes);
  write_mp3_with_picture(music_ / "EmbeddedTextAsPng" / "01.mp3", "image/png", std::string(300, 't'));
  write_ogg_with_picture(music_ / "OggJpeg" / "01.ogg", "image/jpeg", jpeg_bytes);
  write_ogg_with_picture(music_ / "OggPngAsJpeg" / "01.ogg", "image/jpeg", png_bytes);
  write_m4a_with_cover(music_ / "Mp4Png" / "01.m4a", png_bytes, '\x0e');
  write_m4a_with_cover(music_ / "Mp4PngAsJpeg" / "01.m4a", png_bytes, '\x0d');

  struct Case {
    std::string folder;
    std::string data;  // empty: no cover is answered
    std::string mime_type;
  };
  const std::vector<Case> cases = {
      {"PngNamedJpg", "", ""},
      {"PngNamedPng", png_bytes, "image/png"},
      {"EmbeddedMislabelled", "", ""},
      {"EmbeddedJpeg", jpeg_bytes, "image/jpeg"},
      {"EmbeddedPng", png_bytes, "image/png"},
      {"EmbeddedTextAsPng", "", ""},
      {"OggJpeg", jpeg_bytes, "image/jpeg"},
      {"OggPngAsJpeg", "", ""},
      {"Mp4Png", png_bytes, "image/png"},
      {"Mp4PngAsJpeg", "", ""},
  };
  for (const Case& c : cases) {
    const CoverAnswer answer = invoke(read_cover_art_from_path, "read_cover_art_from_path",
                                      {{"albumPath", (music_ / c.folder).string()}});
    const auto reply = nlohmann::json::parse(answer.json_text, nullptr, false);
    if (c.data.empty()) {
      EXPECT_FALSE(answer.resolved && reply.is_object()) << c.folder << ": " << answer.json_text;
      continue;
    }
    ASSERT_TRUE(answer.resolved && reply.is_object()) << c.folder << ": " << answer.json_text;
    EXPECT_EQ(*base64::decode(reply["data"].get<std::string>()), c.data) << c.folder;
    EXPECT_EQ(reply["mime_type"], c.mime_type) << c.folder;
  }
}

}  // namespace
}  // namespace corvane::app::commands
