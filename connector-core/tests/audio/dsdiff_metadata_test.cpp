#include <gtest/gtest.h>

#include <filesystem>

#include "audio/dsdiff.hpp"
#include "fixtures/dsd_aiff_fixtures.hpp"

namespace corvane::dsdiff {
namespace {

class DsdTagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("dsd-tags-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::optional<DsdFileMetadata> read(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    fixtures::write_bytes(dir_ / name, bytes);
    return read_dsdiff_metadata(dir_ / name, [this](std::span<const std::uint8_t> picture, std::string_view mime) {
      saved_.emplace_back(std::string(mime), picture.size());
      return std::optional<std::string>("cover-" + std::to_string(saved_.size()));
    });
  }

  std::filesystem::path dir_;
  std::vector<std::pair<std::string, std::size_t>> saved_;
};

TEST_F(DsdTagsTest, DsfTagsIncludingLatin1TitleAndPicture) {
  const auto channels = fixtures::random_dsd_channels(2, 2000, 61);
  // "Café" in ISO-8859-1: the engine's reader decodes encoding 0 as Latin-1, not as UTF-8.
  const auto tag = fixtures::id3_tag("Caf\xe9", "JPG", std::vector<std::uint8_t>(300, 0xD8));
  auto metadata = read("a.dsf", fixtures::dsf_file({.channels = channels, .id3 = tag}));
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(metadata->title, "Caf\u00e9");
  EXPECT_EQ(metadata->sample_rate, 2822400u);
  EXPECT_EQ(metadata->channels, 2);
  EXPECT_NEAR(*metadata->duration_secs, 2000.0 * 8 / 2822400, 1e-9);
  EXPECT_EQ(metadata->embedded_cover_hash, "cover-1");
  ASSERT_EQ(saved_.size(), 1u);
  EXPECT_EQ(saved_[0], (std::pair<std::string, std::size_t>{"image/jpeg", 300}));

  auto untagged = read("b.dsf", fixtures::dsf_file({.channels = channels}));
  ASSERT_TRUE(untagged.has_value());
  EXPECT_FALSE(untagged->title.has_value());
  EXPECT_TRUE(untagged->duration_secs.has_value());
}

TEST_F(DsdTagsTest, DsdiffTextsAndTheDstCase) {
  const auto channels = fixtures::random_dsd_channels(6, 1000, 62);
  auto plain = read("c.dff", fixtures::dsdiff_file({.channels = channels, .title = "Song", .artist = "Band"}));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->title, "Song");
  EXPECT_EQ(plain->artist, "Band");
  EXPECT_EQ(plain->channels, 6);
  EXPECT_NEAR(*plain->duration_secs, 1000.0 * 8 / 2822400, 1e-9);

  auto dst = read("d.dff", fixtures::dsdiff_file({.channels = channels, .compression = "DST ", .title = "Song"}));
  ASSERT_TRUE(dst.has_value());
  EXPECT_EQ(dst->title, "Song");
  EXPECT_EQ(dst->sample_rate, 2822400u);
  EXPECT_FALSE(dst->duration_secs.has_value());

  EXPECT_FALSE(read("e.dff", fixtures::random_bytes(100, 63)).has_value());
  EXPECT_FALSE(read_dsdiff_metadata(dir_ / "missing.dsf", {}).has_value());
}

}  // namespace
}  // namespace corvane::dsdiff
