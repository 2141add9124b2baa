#include "covers/cover_cache.hpp"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "cover_test_support.hpp"
#include "covers/thumb_cache.hpp"

namespace corvane::cover_cache {
namespace {

using cover_test::as_span;
using cover_test::image_bytes;

class CoverCacheTest : public log_test::SupportDirTest {};

std::set<std::string> files_under(const std::filesystem::path& dir) {
  std::set<std::string> names;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, error); !error && it != std::filesystem::recursive_directory_iterator();
       it.increment(error)) {
    if (it->is_regular_file()) names.insert(std::filesystem::relative(it->path(), dir).string());
  }
  return names;
}

TEST_F(CoverCacheTest, save_refuses_stubs_and_unsupported_types_and_names_entries_by_content) {
  const std::string short_bytes(63, 'x');
  const std::string jpeg = image_bytes(40, 30, 3, vips::Format::Jpeg);
  EXPECT_FALSE(save_cover(as_span(short_bytes), "image/jpeg"));
  const auto stored = save_cover(as_span(jpeg), "image/jpeg");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, sha256_hex(as_span(jpeg)));
  EXPECT_TRUE(std::filesystem::is_regular_file(cover_path(*stored, "jpg")));
  EXPECT_EQ(cover_path(*stored, "jpg").parent_path().filename().string(), stored->substr(0, 2));

  EXPECT_FALSE(save_cover(as_span(jpeg), "image/gif"));
  const auto png = save_cover(as_span(jpeg), "  Image/PNG ");
  ASSERT_TRUE(png);
  EXPECT_TRUE(std::filesystem::is_regular_file(cover_path(*png, "png")));
  // Both entries exist; reading prefers "jpg".
  const auto read = read_cover(*stored);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->extension, "jpg");
  EXPECT_EQ(read->bytes, jpeg);
}

TEST_F(CoverCacheTest, bytes_that_do_not_decode_as_an_image_are_never_stored) {
  const std::string jpeg = image_bytes(40, 30, 3, vips::Format::Jpeg);
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"plain text", "root:$6$salt$hash:19000:0:99999:7:::\n" + std::string(100, 'x')},
      {"image signature, no image", "\xFF\xD8\xFF\xE0" + std::string(100, 'x')},
      {"truncated jpeg", jpeg.substr(0, jpeg.size() / 2)},
  };
  for (const auto& [name, bytes] : refused) {
    EXPECT_FALSE(save_cover(as_span(bytes), "image/jpeg")) << name;
    EXPECT_FALSE(read_cover(sha256_hex(as_span(bytes)))) << name;
  }
  EXPECT_EQ(files_under(cache_dir()), std::set<std::string>{});
  EXPECT_EQ(files_under(thumb_cache::thumbs_dir()), std::set<std::string>{});
}

TEST_F(CoverCacheTest, a_saved_image_gets_its_thumbnail_and_no_temporary_file_stays) {
  const std::string png = image_bytes(600, 300, 3, vips::Format::Png);
  const auto hash = save_cover(as_span(png), "image/png");
  ASSERT_TRUE(hash);
  const std::string key = hash->substr(0, 16);
  EXPECT_TRUE(thumb_cache::thumb_key_is_grid_ready(key));
  EXPECT_EQ(files_under(cache_dir()), (std::set<std::string>{hash->substr(0, 2) + "/" + *hash + ".png"}));
  EXPECT_EQ(files_under(thumb_cache::thumbs_dir()), (std::set<std::string>{key + ".jpg"}));
}

TEST_F(CoverCacheTest, concurrent_saves_of_one_cover_leave_one_whole_entry) {
  const std::string jpeg = image_bytes(300, 300, 3, vips::Format::Jpeg);
  std::vector<std::thread> writers;
  std::atomic<int> saved{0};
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&] {
      if (save_cover(as_span(jpeg), "image/jpeg")) ++saved;
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(saved.load(), 8);
  const std::string hash = sha256_hex(as_span(jpeg));
  EXPECT_EQ(files_under(cache_dir()), (std::set<std::string>{hash.substr(0, 2) + "/" + hash + ".jpg"}));
  EXPECT_EQ(read_cover(hash)->bytes, jpeg);
  EXPECT_EQ(files_under(thumb_cache::thumbs_dir()).size(), 1u);
}

TEST_F(CoverCacheTest, read_refuses_malformed_and_poison_hashes_and_deletes_stub_entries) {
  const std::string png = image_bytes(80, 80, 3, vips::Format::Png);
  const std::string hash = sha256_hex(as_span(png));
  ASSERT_TRUE(save_cover(as_span(png), "image/png"));
  std::string upper = hash;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(read_cover(upper));

  log_test::write_text(cover_path(hash, "jpg"), std::string(10, 'x'));
  const auto read = read_cover(hash);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->extension, "png");
  EXPECT_FALSE(std::filesystem::exists(cover_path(hash, "jpg")));

  log_test::write_text(cover_path(kPoisonHash, "jpg"), png);
  EXPECT_FALSE(read_cover(kPoisonHash));
  EXPECT_TRUE(is_poison_cover_hash("  E3B0C44298FC1C14A9FBF4CB899E6E550095DC780D812C3D9882520F4C5342D7 "));
  EXPECT_FALSE(is_poison_cover_hash(std::string(kPoisonHash) + "0")) << "65 characters";
  EXPECT_FALSE(is_poison_cover_hash(kPoisonHash.substr(0, 63))) << "63 characters";
  EXPECT_TRUE(std::filesystem::exists(cover_path(kPoisonHash, "jpg")));
}

TEST_F(CoverCacheTest, ingest_takes_the_type_from_the_extension) {
  const std::string jpeg = image_bytes(64, 64, 3, vips::Format::Jpeg);
  for (const auto& [name, stored] : std::vector<std::pair<std::string, bool>>{
           {"cover.JPG", true}, {"cover.jpeg", true}, {"cover.gif", false}, {"cover", false}}) {
    log_test::write_text(root_ / "in" / name, jpeg);
    EXPECT_EQ(ingest_file(root_ / "in" / name).has_value(), stored) << name;
  }
  log_test::write_text(root_ / "in" / "tiny.png", std::string(63, 'x'));
  EXPECT_FALSE(ingest_file(root_ / "in" / "tiny.png"));
  EXPECT_TRUE(std::filesystem::exists(cover_path(sha256_hex(as_span(jpeg)), "jpg")));
}

TEST_F(CoverCacheTest, purge_removes_stubs_and_poison_names_one_level_down_only) {
  EXPECT_EQ(purge_poison_entries(), 0u);
  const std::string png = image_bytes(80, 80, 3, vips::Format::Png);
  const auto kept = save_cover(as_span(png), "image/png");
  ASSERT_TRUE(kept);
  log_test::write_text(cache_dir() / "ab" / "stub.jpg", std::string(10, 'x'));
  log_test::write_text(cache_dir() / "e3" / (std::string(kPoisonHash) + ".png"), png);
  log_test::write_text(cache_dir() / "top.jpg", "x");
  log_test::write_text(cache_dir() / "ab" / "deeper" / "x.jpg", "x");
  EXPECT_EQ(purge_poison_entries(), 2u);
  EXPECT_EQ(files_under(cache_dir()),
            (std::set<std::string>{kept->substr(0, 2) + "/" + *kept + ".png", "top.jpg", "ab/deeper/x.jpg"}));
}

}  // namespace
}  // namespace corvane::cover_cache
