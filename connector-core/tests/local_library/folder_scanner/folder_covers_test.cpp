#include "local_library/folder_scanner/folder_covers.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "local_library/local_library_test_support.hpp"
#include "local_library/folder_scanner/cover_store.hpp"

namespace corvane::folder_scanner {
namespace {

namespace stdfs = std::filesystem;

class FolderCoversTest : public local_library_test::DataDirTest {
 protected:
  void image(const stdfs::path& path, std::size_t bytes) {
    stdfs::create_directories(path.parent_path());
    write_text(path, std::string(bytes, 'i'));
  }
};

TEST_F(FolderCoversTest, well_known_names_win_in_their_order) {
  const auto album = make_dir("album");
  image(album / "cover.jpg", 10);
  image(album / "folder.png", 10);
  EXPECT_EQ(find_folder_cover_art(album), (album / "folder.png").string());
}

TEST_F(FolderCoversTest, artwork_subfolders_come_before_the_folder_listing) {
  const auto album = make_dir("album");
  image(album / "Artwork" / "booklet-1.jpg", 30 * 1024);
  image(album / "big-scan.png", 900 * 1024);
  EXPECT_EQ(find_folder_cover_art(album), (album / "Artwork" / "booklet-1.jpg").string());
}

TEST_F(FolderCoversTest, a_listed_image_needs_2048_bytes_and_the_largest_wins) {
  const auto album = make_dir("album");
  image(album / "small.jpg", 2047);
  EXPECT_FALSE(find_folder_cover_art(album).has_value());
  image(album / "exact.jpg", 2048);
  EXPECT_EQ(find_folder_cover_art(album), (album / "exact.jpg").string());
  image(album / "larger.webp", 4096);
  EXPECT_EQ(find_folder_cover_art(album), (album / "larger.webp").string());
}

// Takes every image file it is given, under one key.
class IngestingStore final : public CoverStore {
 public:
  std::optional<std::string> save_cover(std::span<const std::uint8_t>, std::string_view) const override {
    return std::nullopt;
  }
  std::optional<std::string> ingest_file(const stdfs::path& image) const override {
    ingested.push_back(image.string());
    return std::string(64, 'a');
  }
  mutable std::vector<std::string> ingested;
};

TEST_F(FolderCoversTest, the_map_answers_a_folder_once_with_or_without_a_cover) {
  const IngestingStore store;
  const std::vector<std::string>& ingested = store.ingested;
  const auto with_cover = make_dir("with");
  const auto without = make_dir("without");
  image(with_cover / "front.jpg", 100);
  FolderCoverMap map;
  const auto first = lookup_folder_cover(with_cover, map, store);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->key, std::string(64, 'a'));
  stdfs::remove(with_cover / "front.jpg");
  EXPECT_EQ(lookup_folder_cover(with_cover, map, store), first);
  EXPECT_FALSE(lookup_folder_cover(without, map, store).has_value());
  image(without / "cover.png", 100);
  EXPECT_FALSE(lookup_folder_cover(without, map, store).has_value());
  EXPECT_EQ(ingested.size(), 1u);
}

}  // namespace
}  // namespace corvane::folder_scanner
