#include "covers/thumb_cache.hpp"

#include <gtest/gtest.h>

#include "covers/cover_cache.hpp"
#include "covers/proxy_cover_providers.hpp"
#include "cover_test_support.hpp"
#include "proxy/reply.hpp"
#include "proxy/request.hpp"
#include "proxy/routes.hpp"
#include "support/discovery_log_capture.hpp"

namespace corvane::thumb_cache {
namespace {

using cover_test::as_span;
using cover_test::CatalogueTest;
using cover_test::image_bytes;

struct JpegShape {
  int width = 0;
  int height = 0;
  int components = 0;
  bool baseline = false;
};

// Reads the frame header of a JPEG: the size and the number of colour components.
JpegShape jpeg_shape(const std::string& bytes) {
  for (std::size_t i = 2; i + 9 < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) != 0xFF) return {};
    const auto marker = static_cast<unsigned char>(bytes[i + 1]);
    const std::size_t length = (static_cast<unsigned char>(bytes[i + 2]) << 8) | static_cast<unsigned char>(bytes[i + 3]);
    if (marker == 0xC0 || marker == 0xC2) {
      JpegShape shape;
      shape.height = (static_cast<unsigned char>(bytes[i + 5]) << 8) | static_cast<unsigned char>(bytes[i + 6]);
      shape.width = (static_cast<unsigned char>(bytes[i + 7]) << 8) | static_cast<unsigned char>(bytes[i + 8]);
      shape.components = static_cast<unsigned char>(bytes[i + 9]);
      shape.baseline = marker == 0xC0;
      return shape;
    }
    i += 2 + length;
  }
  return {};
}

TEST(ThumbImage, fits_the_box_enlarges_small_sources_and_drops_alpha) {
  struct Case {
    int width, height, bands;
    vips::Format format;
    int expected_width, expected_height;
  };
  const Case cases[] = {
      {1000, 500, 3, vips::Format::Png, 200, 100},  {50, 50, 3, vips::Format::Jpeg, 200, 200},
      {300, 900, 4, vips::Format::Png, 67, 200},    {120, 40, 1, vips::Format::Png, 200, 67},
      {400, 400, 3, vips::Format::Webp, 200, 200},  {64, 32, 3, vips::Format::Gif, 200, 100},
  };
  for (const auto& c : cases) {
    const std::string source = image_bytes(c.width, c.height, c.bands, c.format);
    auto jpeg = generate_thumbnail_jpeg(as_span(source));
    ASSERT_TRUE(jpeg.ok()) << jpeg.error().message;
    const JpegShape shape = jpeg_shape(*jpeg);
    EXPECT_EQ(shape.width, c.expected_width) << c.width << "x" << c.height;
    EXPECT_EQ(shape.height, c.expected_height) << c.width << "x" << c.height;
    EXPECT_EQ(shape.components, 3);
    EXPECT_TRUE(shape.baseline);
  }
}

TEST(ThumbImage, bad_bytes_and_oversized_pictures_are_refused_with_the_prefix) {
  const std::string text = "plain text, certainly not an image at all";
  auto unknown = generate_thumbnail_jpeg(as_span(text));
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().message.starts_with("image format could not be determined: ")) << unknown.error().message;
  EXPECT_NE(unknown.error().message.find("prefix_hex=706c61696e2074657874"), std::string::npos);

  std::string truncated = image_bytes(200, 200, 3, vips::Format::Png);
  truncated.resize(100);
  auto broken = decode_image_bytes(as_span(truncated));
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().message.find("(prefix_hex=89504e470d0a1a0a"), std::string::npos) << broken.error().message;

  // A JPEG whose frame header claims 20000 x 20000 pixels is refused before decoding.
  std::string huge = image_bytes(16, 16, 3, vips::Format::Jpeg);
  for (std::size_t i = 2; i + 9 < huge.size();) {
    const auto marker = static_cast<unsigned char>(huge[i + 1]);
    if (marker == 0xC0) {
      huge[i + 5] = static_cast<char>(0x4E), huge[i + 6] = static_cast<char>(0x20);
      huge[i + 7] = static_cast<char>(0x4E), huge[i + 8] = static_cast<char>(0x20);
      break;
    }
    i += 2 + ((static_cast<unsigned char>(huge[i + 2]) << 8) | static_cast<unsigned char>(huge[i + 3]));
  }
  auto refused = generate_thumbnail_jpeg(as_span(huge));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, vips::kTooManyPixelsCode) << refused.error().message;
  EXPECT_FALSE(decode_image_bytes(as_span(huge)).ok());
}

TEST(ThumbKeys, only_sixteen_lower_case_hex_digits_are_keys_and_mime_follows_the_signature) {
  EXPECT_TRUE(is_valid_thumb_key("0123456789abcdef"));
  for (const char* bad : {"0123456789ABCDEF", "0123456789abcde", "0123456789abcdef0", " 123456789abcdef", ""}) {
    EXPECT_FALSE(is_valid_thumb_key(bad)) << bad;
  }
  EXPECT_EQ(mime_for_cover_cache(as_span(image_bytes(8, 8, 3, vips::Format::Png))), "image/png");
  EXPECT_EQ(mime_for_cover_cache(as_span(image_bytes(8, 8, 3, vips::Format::Webp))), "image/webp");
  EXPECT_EQ(mime_for_cover_cache(as_span(image_bytes(8, 8, 3, vips::Format::Gif))), "image/jpeg");
  EXPECT_EQ(mime_for_cover_cache(as_span(std::string("\x89PNG"))), "image/jpeg");
}

class ThumbCacheTest : public CatalogueTest {};

TEST_F(ThumbCacheTest, ensure_writes_by_key_replaces_stubs_and_ignores_poison) {
  EXPECT_FALSE(ensure_thumbnail({}));
  const std::string tiny(63, 'x');
  EXPECT_FALSE(ensure_thumbnail(as_span(tiny)));
  EXPECT_EQ(count_thumb_files(), 0u);

  const std::string source = image_bytes(500, 500, 3, vips::Format::Jpeg);
  const std::string key = cover_cache::sha256_hex(as_span(source)).substr(0, 16);
  log_test::write_text(thumb_path_for_key(key), std::string(400, 'x'));
  EXPECT_FALSE(thumb_path_serve_bytes(thumb_path_for_key(key)));
  EXPECT_EQ(ensure_thumbnail(as_span(source)), key);
  EXPECT_TRUE(thumb_key_is_grid_ready(key));
  // A corrupt file of 2 KB is handed out but is not grid-ready.
  const std::string other = "fedcba9876543210";
  log_test::write_text(thumb_path_for_key(other), std::string(2048, 'y'));
  EXPECT_TRUE(thumb_path_serve_bytes(thumb_path_for_key(other)));
  EXPECT_FALSE(thumb_key_is_grid_ready(other));
}

TEST_F(ThumbCacheTest, purge_deletes_stub_files_and_clears_their_keys_on_every_album) {
  const std::string stub = "00000000000000aa";
  const std::string good_source = image_bytes(100, 100, 3, vips::Format::Png);
  const auto good = ensure_thumbnail(as_span(good_source));
  ASSERT_TRUE(good);
  log_test::write_text(thumb_path_for_key(stub), std::string(400, 'x'));
  log_test::write_text(thumbs_dir() / "notakey.jpg", "x");
  log_test::write_text(thumbs_dir() / (stub + ".jpg.tmp"), "x");
  log_test::write_text(thumbs_dir() / "thumb_corpus_purge.marker", "v2:1:0");
  EXPECT_EQ(count_thumb_files(), 3u);
  exec("INSERT INTO albums(created_at, updated_at, id, title, sort_title, identity_key, cover_art_thumb_hash) VALUES "
       "('x', 'x', 1, 'A', 'a', 'k1', '" + stub + "'), ('x', 'x', 2, 'B', 'b', 'k2', '" + stub + "'), ('x', 'x', 3, 'C', 'c', 'k3', '" + *good + "')");
  EXPECT_EQ(purge_invalid_thumb_files(core()), 1u);
  EXPECT_FALSE(std::filesystem::exists(thumb_path_for_key(stub)));
  EXPECT_TRUE(std::filesystem::exists(thumbs_dir() / "notakey.jpg"));
  EXPECT_EQ(query<std::int64_t>("SELECT COUNT(*) FROM albums WHERE cover_art_thumb_hash IS NULL"), 2);
  EXPECT_EQ(query<std::string>("SELECT cover_art_thumb_hash FROM albums WHERE id = 3"), *good);
}

TEST_F(ThumbCacheTest, lookups_by_artwork_hash_and_removal_of_unreferenced_keys) {
  const std::string source = image_bytes(120, 120, 3, vips::Format::Jpeg);
  const auto key = ensure_thumbnail(as_span(source));
  ASSERT_TRUE(key);
  const std::string hash = cover_cache::sha256_hex(as_span(source));
  exec("INSERT INTO artwork(id, source, mime_type, file_path, hash) VALUES (5, 'embedded', 'image/jpeg', '/x', '" + hash + "');"
       "INSERT INTO albums(created_at, updated_at, id, title, sort_title, identity_key, artwork_id, cover_art_thumb_hash) VALUES "
       "('x', 'x', 1, 'A', 'a', 'k1', 5, '" + *key + "')");
  EXPECT_EQ(lookup_thumb_key_for_artwork_hash(core(), hash), *key);
  auto hit = read_thumbnail_for_cover_with_hit(core(), hash);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->second, "db");
  EXPECT_FALSE(read_thumbnail_for_cover(core(), std::string(64, 'a')));

  EXPECT_TRUE(remove_thumbnail_key_if_unreferenced(core(), *key).ok());
  EXPECT_TRUE(std::filesystem::exists(thumb_path_for_key(*key)));
  exec("UPDATE albums SET cover_art_thumb_hash = NULL");
  EXPECT_TRUE(remove_thumbnail_key_if_unreferenced(core(), *key).ok());
  EXPECT_FALSE(std::filesystem::exists(thumb_path_for_key(*key)));
  EXPECT_TRUE(remove_thumbnail_key_if_unreferenced(core(), *key).ok());
  EXPECT_TRUE(remove_thumbnail_key_if_unreferenced(core(), "NOT A KEY").ok());
}

// The proxy's /thumb/ route as both programs install it: a key's file is served, and every
// read, found or not, leaves its timing line with the hit and the "http" source.
TEST_F(ThumbCacheTest, the_proxy_thumbnail_route_serves_a_key_and_times_each_read) {
  const std::string source = image_bytes(120, 120, 3, vips::Format::Jpeg);
  const auto key = ensure_thumbnail(as_span(source));
  ASSERT_TRUE(key);
  proxy::ProxyContext context;
  cover_serve::add_cover_providers(context.providers, core_);
  const auto get = [&](const std::string& target) {
    const proxy::Request request = proxy::parse_request_head("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return proxy::handle_request(context, request, proxy::Peer{"127.0.0.1", 40000});
  };
  const auto watch = discovery_test::watch_text_log();

  const proxy::Reply served = get("/thumb/" + *key);
  EXPECT_TRUE(served.head.starts_with("HTTP/1.1 200 OK\r\nContent-Type: image/jpeg")) << served.head;
  EXPECT_EQ(served.body, thumb_path_serve_bytes(thumb_path_for_key(*key)).value_or(""));
  const proxy::Reply missing = get("/thumb/00000000000000ab");
  EXPECT_EQ(missing.head, proxy::kNotFoundNoStore);

  const auto lines = watch.lines_with("[thumb] serve_ms=");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" hit=key source=http"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" hit=miss source=http"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace corvane::thumb_cache
