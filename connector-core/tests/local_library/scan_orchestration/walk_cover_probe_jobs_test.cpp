// The walk probes one file of every album folder for a cover. An album whose first file met by
// materialisation is one the walk found without a picture, in its tags or its folder, gets no
// artwork job: its one job would have read that file and folder again. Covers the walk found
// still reach their albums.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixtures/audio_fixtures.hpp"
#include "local_library/music_tree_test_support.hpp"

namespace corvane::local_core_test {
namespace {

class WalkCoverProbeJobsTest : public MusicTreeTest {
 protected:
  void add_file(const std::filesystem::path& relative, const std::string& artist, const std::string& album,
                int track) {
    fixtures::AudioSpec spec;
    spec.seconds = 0.5;
    spec.tags = {{"title", album + " " + std::to_string(track)}, {"artist", artist}, {"album", album},
                 {"track", std::to_string(track)}};
    const auto file = std::filesystem::path(source_path("s")) / relative;
    ASSERT_TRUE(fixtures::make_audio_file(file, spec)) << file;
  }
  std::int64_t artwork_jobs_under(const std::string& folder) {
    return count("SELECT COUNT(*) FROM scan_jobs j JOIN files f ON f.id = j.file_id WHERE j.job_type = "
                 "'extract_artwork' AND f.absolute_path LIKE '%/" + folder + "/%'");
  }
};

TEST_F(WalkCoverProbeJobsTest, files_probed_without_a_picture_get_no_artwork_job) {
  // A compilation with one file per artist folder, one folder holding a cover image, and an
  // album of two files in one folder, without any picture.
  add_file("Artist 1/Comp/1.flac", "Artist 1", "Comp", 1);
  add_file("Artist 2/Comp/2.flac", "Artist 2", "Comp", 2);
  add_file("Artist 3/Comp/3.flac", "Artist 3", "Comp", 3);
  ASSERT_TRUE(fixtures::run_quietly({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                     "color=c=blue:s=64x64", "-frames:v", "1",
                                     source_path("s") + "/Artist 3/Comp/folder.jpg"}));
  add_file("Solo/1.flac", "Solo Artist", "Solo", 1);
  add_file("Solo/2.flac", "Solo Artist", "Solo", 2);
  sources::LibrarySource source;
  source.id = "s";
  source.path = source_path("s");
  source.label = "s";
  register_sources({source});
  scan({"s"});
  ASSERT_EQ(tracks(), 5);

  EXPECT_EQ(artwork_jobs_under("Artist 1"), 0);
  EXPECT_EQ(artwork_jobs_under("Artist 2"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks t JOIN albums a ON a.id = t.album_id JOIN files f ON f.id = "
                  "t.file_id WHERE f.absolute_path LIKE '%/Artist 3/%' AND a.artwork_id IS NOT NULL"),
            1)
      << "the cover the walk found did not reach its album";
  // The walk looked at the folder's first file, which materialisation meets first too.
  EXPECT_EQ(artwork_jobs_under("Solo"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM albums WHERE title = 'Solo' AND artwork_id IS NULL"), 1);
}

}  // namespace
}  // namespace corvane::local_core_test
