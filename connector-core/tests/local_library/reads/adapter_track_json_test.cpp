#include "local_library/reads/adapter_track_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "local_library/upkeep/stable_id_format.hpp"

namespace corvane::local_library::commands::fts_search_json {
namespace {

local_core_adapter::AdapterTrack make_track() {
  local_core_adapter::AdapterTrack track;
  track.track.id = 11;
  track.track.album_id = 4;
  track.track.title = "Song";
  track.track.album_title = "Record";
  track.track.track_number = 2;
  track.track.disc_number = 1;
  track.track.duration_ms = 1999;
  track.track.sample_rate = 96000;
  track.track.bit_depth = 24;
  track.track.codec = "flac";
  track.file_path = "/m/a.flac";
  track.album_artist = "Band";
  return track;
}

TEST(AdapterTrackJson, a_full_track_with_a_stored_stable_id) {
  const nlohmann::json out = adapter_track_to_json(make_track(), {{11, "local:track:stored"}});
  EXPECT_EQ(out.dump(),
            R"({"album":"Record","album_title":"Record","artist":"Band","artist_name":"Band","bit_depth":24,)"
            R"("disc_number":1,"duration":1,"file_path":"/m/a.flac","format":"flac","id":"local:track:stored",)"
            R"("sample_rate":96000,"title":"Song","track_number":2})");
}

TEST(AdapterTrackJson, missing_values_and_the_fingerprint_id) {
  auto bare = make_track();
  bare.track.album_id.reset();
  bare.track.album_title.reset();
  bare.track.duration_ms = 999;
  bare.track.codec = "";
  bare.track.container = "flac";
  bare.album_artist.clear();
  bare.file_path.clear();
  const nlohmann::json out = adapter_track_to_json(bare, {});
  EXPECT_EQ(out["id"], make_stable_id(kEntityTrack, fingerprint_track("unknown", 1, 2, "Song")));
  EXPECT_EQ(out["duration"], 0);
  EXPECT_TRUE(out["format"].is_null()) << "an empty codec wins over the container";
  EXPECT_TRUE(out["artist"].is_null());
  EXPECT_TRUE(out["artist_name"].is_null());
  EXPECT_TRUE(out["album"].is_null());
  EXPECT_TRUE(out["file_path"].is_null());

  auto container_only = make_track();
  container_only.track.codec.reset();
  container_only.track.container = "flac";
  container_only.track.duration_ms.reset();
  container_only.track.album_title = "";
  const auto list = adapter_tracks_to_json({container_only, make_track()}, {});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["format"], "flac");
  EXPECT_TRUE(list[0]["duration"].is_null());
  EXPECT_EQ(list[0]["album"], "");
  EXPECT_EQ(list[0]["id"], make_stable_id(kEntityTrack, fingerprint_track("4", 1, 2, "Song")));
}

TEST(AdapterTrackJson, bytes_that_are_not_utf8_in_artist_format_and_path_are_replaced) {
  auto track = make_track();
  track.album_artist = "Band\xff";
  track.track.codec = "fl\xc3";
  track.file_path = "/m/\xfe.flac";
  const nlohmann::json out = adapter_track_to_json(track, {{11, "local:track:stored"}});
  EXPECT_EQ(out["artist"], "Band\uFFFD");
  EXPECT_EQ(out["artist_name"], "Band\uFFFD");
  EXPECT_EQ(out["format"], "fl\uFFFD");
  EXPECT_EQ(out["file_path"], "/m/\uFFFD.flac");
  EXPECT_NO_THROW(static_cast<void>(out.dump()));
}

}  // namespace
}  // namespace corvane::local_library::commands::fts_search_json
