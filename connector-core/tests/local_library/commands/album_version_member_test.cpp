// One version of an album as the album wall lists it, from an identity group or from the page row.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "local_library/commands/album_wall.hpp"

namespace corvane::local_library::commands {
namespace {

AlbumVersionMemberRow member_row() {
  AlbumVersionMemberRow row;
  row.row_id = 7;
  row.identity_key = "band|record";
  row.canonical_id = 5;
  row.year = 1999;
  row.track_count = 10;
  row.musicbrainz_release_id = "mb-1";
  row.cover_art_thumb_hash = "abcd";
  row.bit_depth = 24;
  row.sample_rate = 96000;
  row.sample_file_path = "/m/Band/Record/01.flac";
  row.format = "flac";
  return row;
}

TEST(AlbumVersionMember, group_members_and_lone_albums_share_one_form) {
  AlbumVersionMemberRow bare;
  bare.row_id = 9;
  bare.canonical_id = 9;
  const struct {
    const char* name;
    nlohmann::json json;
    const char* expected;
  } cases[] = {
      {"group member with a stored id", version_member_json("fallback", member_row(), {{7, "local:album:stored"}}),
       R"({"bit_depth":24,"cover_art_thumb_hash":"abcd","format":"flac","id":"local:album:stored","is_primary":false,)"
       R"("library_folder_path":"/m/Band/Record","musicbrainz_release_id":"mb-1","row_id":7,"sample_rate":96000,)"
       R"("track_count":10,"year":1999})"},
      {"bare primary member without a stored id", version_member_json("fallback", bare, {}),
       R"({"bit_depth":null,"cover_art_thumb_hash":null,"format":null,"id":"fallback","is_primary":true,)"
       R"("library_folder_path":null,"musicbrainz_release_id":null,"row_id":9,"sample_rate":null,"track_count":0,)"
       R"("year":null})"},
      {"lone album from its page row",
       page_row_version_member_json("local:album:x", 7, 1999, 10, "flac", 24, 96000, "/m/Band/Record/01.flac", "abcd"),
       R"({"bit_depth":24,"cover_art_thumb_hash":"abcd","format":"flac","id":"local:album:x","is_primary":true,)"
       R"("library_folder_path":"/m/Band/Record","musicbrainz_release_id":null,"row_id":7,"sample_rate":96000,)"
       R"("track_count":10,"year":1999})"},
      {"lone album with nothing known", page_row_version_member_json("local:album:y", 3, {}, 0, "", {}, {}, "", ""),
       R"({"bit_depth":null,"cover_art_thumb_hash":null,"format":null,"id":"local:album:y","is_primary":true,)"
       R"("library_folder_path":null,"musicbrainz_release_id":null,"row_id":3,"sample_rate":null,"track_count":0,)"
       R"("year":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.json.dump(), c.expected) << c.name;
}

}  // namespace
}  // namespace corvane::local_library::commands
