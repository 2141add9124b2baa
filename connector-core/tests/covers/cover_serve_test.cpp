#include "covers/cover_serve.hpp"

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "covers/cover_cache.hpp"
#include "covers/thumb_cache.hpp"
#include "cover_test_support.hpp"
#include "local_library/sources/sources.hpp"
#include "local_library/writes/catalog_wipe_marker.hpp"

namespace corvane::cover_serve {
namespace {

using cover_test::as_span;
using cover_test::image_bytes;

class CoverServeTest : public cover_test::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    if (HasFatalFailure()) return;
    cached_ = image_bytes(300, 300, 3, vips::Format::Jpeg);
    cached_hash_ = *cover_cache::save_cover(as_span(cached_), "image/jpeg");
    cached_key_ = cached_hash_.substr(0, 16);
    engine_file_ = image_bytes(90, 90, 3, vips::Format::Jpeg);
    engine_hash_ = cover_cache::sha256_hex(as_span(engine_file_));
    log_test::write_text(local_core_adapter::local_core_artwork_dir() / (engine_hash_ + ".jpg"), engine_file_);
    // Artwork 12 and album 12 point at different covers: the artwork row wins for "12".
    exec("INSERT INTO artwork(id, source, mime_type, file_path, hash) VALUES "
         "(12, 'embedded', 'image/jpeg', '/a', '" + cached_hash_ + "'), (13, 'folder', 'image/jpeg', '/b', '" + engine_hash_ + "');"
         "INSERT INTO albums(created_at, updated_at, id, title, sort_title, identity_key, artwork_id, cover_art_thumb_hash) VALUES "
         "('x', 'x', 12, 'Engine', 'engine', 'k12', 13, NULL), ('x', 'x', 20, 'Cached', 'cached', 'k20', 12, '" + cached_key_ + "');"
         "INSERT INTO albums(created_at, updated_at, id, title, sort_title, identity_key, cover_art_url) VALUES ('x', 'x', 30, 'Url', 'url', 'k30', 'https://x/y.jpg');"
         "CREATE TABLE IF NOT EXISTS stable_ids (stable_id TEXT PRIMARY KEY, entity_type TEXT NOT NULL, "
         "row_id INTEGER NOT NULL, fingerprint TEXT, created_at TEXT NOT NULL);"
         "INSERT INTO stable_ids(entity_type, row_id, stable_id, created_at) VALUES ('album', 12, 'alb_stable12', 'x'), "
         "('album', 30, 'alb_stable30', 'x')");
  }
  std::string cached_, cached_hash_, cached_key_, engine_file_, engine_hash_;
};

TEST_F(CoverServeTest, references_resolve_in_their_order) {
  std::string upper = cached_hash_;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {" " + cached_hash_ + " ", cached_hash_},
      {upper, std::nullopt},
      {cached_key_, cached_hash_},
      {"12", cached_hash_},
      {"13", engine_hash_},
      {"20", cached_hash_},
      {"alb_stable12", engine_hash_},
      {"30", std::nullopt},
      {"alb_stable30", std::nullopt},
      {"x' OR '1'='1", std::nullopt},
  };
  for (const auto& [reference, expected] : cases) {
    EXPECT_EQ(resolve_cover_artwork_hash(core(), reference), expected) << "'" << reference << "'";
  }
}

// While a wipe is pending the catalogue is read only for a thumbnail key, the lookup made before
// the read gate; row ids and stable ids resolve to nothing.
TEST_F(CoverServeTest, a_pending_wipe_leaves_only_the_thumbnail_key_lookup) {
  ASSERT_TRUE(local_library::catalog_wipe_marker::write_wipe_pending_marker(local_library::catalog_wipe_marker::FullWipe{}).ok());
  const auto by_key = resolve_cover_artwork_hash(core(), cached_key_);
  const auto by_row = resolve_cover_artwork_hash(core(), "20");
  const auto by_stable_id = resolve_cover_artwork_hash(core(), "alb_stable12");
  const auto thumb_by_hash = thumb_cache::lookup_thumb_key_for_artwork_hash(core(), cached_hash_);
  std::filesystem::remove(local_library::catalog_wipe_marker::marker_path());
  EXPECT_EQ(by_key, cached_hash_);
  EXPECT_EQ(by_row, std::nullopt);
  EXPECT_EQ(by_stable_id, std::nullopt);
  EXPECT_EQ(thumb_by_hash, std::nullopt);
  EXPECT_EQ(resolve_cover_artwork_hash(core(), "20"), cached_hash_);
}

TEST_F(CoverServeTest, full_size_comes_from_the_cache_then_the_engine_then_the_thumbnail) {
  auto cached = load_cover_bytes_for_ref(core(), cached_hash_, false);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->bytes, cached_);
  EXPECT_EQ(cached->extension, "jpg");
  auto engine = load_cover_bytes_for_ref(core(), "alb_stable12", false);
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->bytes, engine_file_);
  EXPECT_EQ(engine->extension, "jpg");

  std::filesystem::remove(cover_cache::cover_path(cached_hash_, "jpg"));
  auto from_thumb = load_full_cover_bytes(core(), cached_hash_);
  ASSERT_TRUE(from_thumb);
  EXPECT_EQ(from_thumb->extension, "jpg");
  EXPECT_EQ(from_thumb->bytes, *thumb_cache::thumb_path_serve_bytes(thumb_cache::thumb_path_for_key(cached_key_)));
}

TEST_F(CoverServeTest, thumbnails_are_served_by_key_or_through_the_album_and_never_scaled_here) {
  auto by_key = load_cover_bytes_for_ref(core(), cached_key_, true);
  ASSERT_TRUE(by_key);
  EXPECT_EQ(by_key->extension, "jpg");
  auto by_album = load_cover_bytes_for_ref(core(), "20", true);
  ASSERT_TRUE(by_album);
  EXPECT_EQ(by_album->bytes, by_key->bytes);
  // Album 12's cover exists only at full size: no thumbnail is made on the way.
  EXPECT_FALSE(load_cover_bytes_for_ref(core(), "alb_stable12", true));
  std::filesystem::remove(thumb_cache::thumb_path_for_key(cached_key_));
  EXPECT_FALSE(load_cover_bytes_for_ref(core(), cached_key_, true));
}

TEST_F(CoverServeTest, engine_artwork_skips_empty_files) {
  const std::string hash(64, 'c');
  log_test::write_text(local_core_adapter::local_core_artwork_dir() / (hash + ".jpg"), "");
  log_test::write_text(local_core_adapter::local_core_artwork_dir() / (hash + ".png"), "png bytes");
  auto found = read_local_core_artwork_bytes(" " + std::string(64, 'C'));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->mime, "image/png");
  EXPECT_EQ(artwork_bytes_json(*found), R"({"mime":"image/png","dataBase64":"cG5nIGJ5dGVz"})");
}

TEST_F(CoverServeTest, user_covers_from_files_and_base64) {
  const std::string png = image_bytes(40, 40, 3, vips::Format::Png);
  log_test::write_text(root_ / "cover.PNG", png);
  log_test::write_text(root_ / "cover.gif", png);
  log_test::write_text(root_ / "empty.jpg", "");
  EXPECT_EQ(read_cover_file_path((root_ / "cover.PNG").string())->mime, "image/png");
  EXPECT_EQ(read_cover_file_path((root_ / "cover.gif").string())->mime, "image/jpeg");
  EXPECT_EQ(read_cover_file_path("/no/such/file").error().message, "cover file not found: /no/such/file");
  EXPECT_EQ(read_cover_file_path((root_ / "empty.jpg").string()).error().message, "cover file is empty");

  const std::string encoded = base64::encode(png);
  auto decoded = decode_cover_bytes_b64("  " + encoded + "\n", std::nullopt);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->bytes, png);
  EXPECT_EQ(decoded->mime, "image/jpeg");
  EXPECT_EQ(decode_cover_bytes_b64(encoded, " image/png ")->mime, "image/png");
  EXPECT_EQ(decode_cover_bytes_b64("", std::nullopt).error().message, "cover bytes are empty");
  auto unpadded = decode_cover_bytes_b64("YWI", std::nullopt);
  ASSERT_FALSE(unpadded);
  EXPECT_TRUE(unpadded.error().message.starts_with("cover base64 decode: ")) << unpadded.error().message;
}

TEST_F(CoverServeTest, folder_cover_recovery_reads_only_sidecars_that_resolve_inside_a_source) {
  const std::string jpeg = image_bytes(120, 120, 3, vips::Format::Jpeg);
  const auto music = root_ / "Music";
  log_test::write_text(root_ / "Elsewhere" / "private.jpg", jpeg);
  log_test::write_text(music / "Shared" / "art.jpg", jpeg);
  std::filesystem::create_directories(music / "Out");
  std::filesystem::create_directories(music / "In");
  std::filesystem::create_symlink(root_ / "Elsewhere" / "private.jpg", music / "Out" / "cover.jpg");
  std::filesystem::create_symlink(music / "Shared" / "art.jpg", music / "In" / "cover.jpg");
  sources::LibrarySource source;
  source.id = "s1";
  source.path = music.string();
  source.label = "Music";
  ASSERT_TRUE(sources::write_sources_json_inner({source}, sources::SourcesWriteIntent::Normal));

  EXPECT_EQ(recover_folder_cover_bytes(music / "Out"), std::nullopt);
  EXPECT_EQ(recover_folder_cover_bytes(music / "In"), jpeg);
}

TEST(Base64, round_trips_and_refuses_non_canonical_text) {
  for (const std::string& text : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    EXPECT_EQ(*base64::decode(base64::encode(text)), text);
  }
  EXPECT_EQ(base64::encode(std::string("ab")), "YWI=");
  for (const char* bad : {"YWI", "YW=I", "YWJ=", "Y===", "YW I", "YWI=YWI="}) EXPECT_FALSE(base64::decode(bad)) << bad;
}

}  // namespace
}  // namespace corvane::cover_serve
