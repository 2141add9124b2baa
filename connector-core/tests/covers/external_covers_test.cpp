// Covers from outside the library over a real catalogue: the eviction of enrichment-only cover
// addresses, which keeps every album whose cover the library itself holds.

#include "covers/external_covers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cover_test_support.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::external_covers {
namespace {

class EnrichmentCoverEvictionTest : public cover_test::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    exec("INSERT INTO artwork(id, source, mime_type, file_path, hash) VALUES "
         "(1, 'embedded', 'image/jpeg', '', 'h-embedded'), (2, 'folder', 'image/jpeg', '', 'h-folder'), "
         "(3, 'external', 'image/jpeg', '', 'h-external'), (4, 'embedded', 'image/jpeg', '', '')");
    add_album(10, "'https://covers.example/10.jpg'", "NULL");
    add_album(11, "'https://covers.example/11.jpg'", "1");
    add_album(12, "'https://covers.example/12.jpg'", "2");
    add_album(13, "'https://covers.example/13.jpg'", "3");
    add_album(14, "'https://covers.example/14.jpg'", "4");
    add_album(15, "'   '", "NULL");
    add_album(16, "NULL", "NULL");
  }
  void add_album(int id, const std::string& cover_url, const std::string& artwork_id) {
    const std::string n = std::to_string(id);
    exec("INSERT INTO albums(created_at, updated_at, id, title, sort_title, identity_key, artwork_id, cover_art_url, "
         "enrichment_attempted_at) VALUES ('x', 'x', " + n + ", 'A" + n + "', 'a" + n + "', 'k" + n + "', " +
         artwork_id + ", " + cover_url + ", 'tried')");
  }
  // Albums whose cover address and enrichment attempt were both cleared.
  std::string cleared_albums() {
    return query<std::string>(
        "SELECT COALESCE(GROUP_CONCAT(id), '') FROM (SELECT id FROM albums "
        "WHERE cover_art_url IS NULL AND enrichment_attempted_at IS NULL ORDER BY id)");
  }
  std::size_t change_signals() { return sink().payloads_of("local-core:catalog-changed").size(); }
};

TEST_F(EnrichmentCoverEvictionTest, only_albums_without_a_cover_of_their_own_lose_the_outside_address) {
  auto counted = evict_enrichment_covers_sync(core(), true);
  ASSERT_TRUE(counted) << counted.error().message;
  EXPECT_EQ(evict_result_json(*counted),
            R"json({"success":true,"dry_run":true,"cleared":2,"message":"2 enrichment-only cover(s) would be cleared"})json");
  EXPECT_EQ(cleared_albums(), "") << "a dry run changes nothing";
  EXPECT_EQ(change_signals(), 0u);

  auto evicted = evict_enrichment_covers_sync(core(), false);
  ASSERT_TRUE(evicted) << evicted.error().message;
  EXPECT_EQ(evict_result_json(*evicted),
            R"json({"success":true,"dry_run":false,"cleared":2,"message":"Cleared 2 enrichment-only cover(s)"})json");
  EXPECT_EQ(cleared_albums(), "10,14") << "no artwork row, or one without a stored image";
  EXPECT_EQ(query<std::int64_t>("SELECT COUNT(*) FROM albums WHERE id IN (11, 12, 13) AND cover_art_url IS NOT NULL "
                                "AND enrichment_attempted_at = 'tried'"),
            3);
  EXPECT_EQ(query<std::string>("SELECT cover_art_url FROM albums WHERE id = 15"), "   ");
  EXPECT_EQ(change_signals(), 1u);

  auto again = evict_enrichment_covers_sync(core(), false);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(evict_result_json(*again),
            R"json({"success":true,"dry_run":false,"cleared":0,"message":"No enrichment-only covers to clear"})json");
  EXPECT_EQ(change_signals(), 1u) << "nothing cleared, nothing announced";
}

}  // namespace
}  // namespace corvane::external_covers
