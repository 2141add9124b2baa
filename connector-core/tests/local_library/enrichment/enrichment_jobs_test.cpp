// Enrichment job rows on a live catalogue: claim order, the failure budget, the second-phase
// queue, the queue counts and the retry of every terminal failure.

#include <gtest/gtest.h>

#include "enrichment_test_support.hpp"
#include "local_library/enrichment/progress.hpp"

namespace corvane::enrichment_test {
namespace {

class EnrichmentJobsTest : public EnrichmentCatalogueTest {
 protected:
  void SetUp() override {
    EnrichmentCatalogueTest::SetUp();
    exec("INSERT INTO artists(id, name, sort_name) VALUES (1, 'A', 'a');"
         "INSERT INTO albums(id, title, sort_title, identity_key, album_artist_id, created_at, updated_at) VALUES "
         "(1, 'One', 'one', 'k1', 1, 'x', 'x'), (2, 'Two', 'two', 'k2', 1, 'x', 'x');"
         "INSERT INTO folders(id, path, created_at, updated_at) VALUES (1, '/nowhere', 'x', 'x');"
         "INSERT INTO files(id, folder_id, absolute_path, path_key, relative_path, file_name, extension, size_bytes, modified_at) "
         "VALUES (1, 1, '/nowhere/1.flac', 'p1', '1.flac', '1.flac', 'flac', 1, 'x'), (2, 1, '/nowhere/2.flac', 'p2', '2.flac', '2.flac', 'flac', 1, 'x');"
         "INSERT INTO tracks(id, file_id, title, sort_title, album_id, created_at, updated_at) VALUES "
         "(1, 1, 't', 't', 1, 'x', 'x'), (2, 2, 't', 't', 2, 'x', 'x')");
  }
  std::int64_t count(const std::string& where) { return query<std::int64_t>("SELECT COUNT(*) FROM scan_jobs WHERE " + where); }
};

TEST_F(EnrichmentJobsTest, claims_go_by_kind_priority_and_take_each_row_once) {
  add_job("enrich_album_art", "enrich:album:1");
  add_job("enrich_album_qobuz", "enrich:album:2");
  add_job("enrich_album", "enrich:album:2");
  std::vector<std::string> order;
  while (true) {
    auto job = enrichment::claim_next_enrichment_job(core());
    ASSERT_TRUE(job.ok()) << job.error().message;
    if (!*job) break;
    order.push_back((*job)->job_type);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"enrich_album", "enrich_album_qobuz", "enrich_album_art"}));
  EXPECT_EQ(count("status = 'running'"), 3);
  EXPECT_EQ(enrichment::count_pending_enrichment_jobs(core()).running, 3);
}

TEST_F(EnrichmentJobsTest, the_third_failure_makes_the_album_terminal_and_drops_its_pending_jobs) {
  add_job("enrich_album", "enrich:album:1");
  exec("UPDATE scan_jobs SET status = 'running'");
  add_job("enrich_album_art", "enrich:album:1");
  add_job("enrich_album_qobuz", "enrich:album:1");
  const enrichment::EnrichmentEntity album = enrichment::AlbumEntity{1};
  ASSERT_TRUE(enrichment::record_enrichment_failure(core(), album, "first"));
  ASSERT_TRUE(enrichment::record_enrichment_failure(core(), album, "second"));
  EXPECT_FALSE(column<std::string>("SELECT enrichment_terminal_reason FROM albums WHERE id = 1"));
  EXPECT_EQ(enrichment::count_pending_enrichment_jobs(core()).retryable_pending, 2);
  ASSERT_TRUE(enrichment::record_enrichment_failure(core(), album, std::string(300, 'r')));
  EXPECT_EQ(column<std::string>("SELECT enrichment_terminal_reason FROM albums WHERE id = 1"), std::string(237, 'r') + "\u2026");
  EXPECT_EQ(count("status = 'pending'"), 0);
  EXPECT_EQ(count("status = 'running'"), 1);

  // A job whose key names an entity of another kind fails; that entity is charged and the row completes.
  add_job("enrich_album", "enrich:artist:1");
  auto job = enrichment::claim_next_enrichment_job(core());
  ASSERT_TRUE(job.ok() && *job);
  ASSERT_TRUE(enrichment::process_enrichment_job(core(), **job, {}));
  EXPECT_EQ(query<std::int64_t>("SELECT enrichment_failure_count FROM artists WHERE id = 1"), 1);
  EXPECT_EQ(count("file_path = 'enrich:artist:1' AND status = 'complete'"), 1);
}

TEST_F(EnrichmentJobsTest, the_second_phase_follows_the_release_id_and_local_art) {
  exec("INSERT INTO artwork(id, source, mime_type, file_path, hash) VALUES (1, 'embedded', 'image/jpeg', '/x.jpg', 'h1');"
       "UPDATE albums SET musicbrainz_release_id = 'r', artwork_id = 1 WHERE id = 1;"
       "UPDATE albums SET musicbrainz_release_id = 'r' WHERE id = 2;"
       "INSERT INTO artists(id, name, sort_name, musicbrainz_id) VALUES (2, 'B', 'b', ''), (3, 'C', 'c', 'm')");
  ASSERT_TRUE(enrichment::enqueue_phase2_album_jobs(core(), 1));
  ASSERT_TRUE(enrichment::enqueue_phase2_album_jobs(core(), 2));
  ASSERT_TRUE(enrichment::enqueue_phase2_album_jobs(core(), 99));
  ASSERT_TRUE(enrichment::enqueue_phase2_artist_wiki(core(), 2));
  ASSERT_TRUE(enrichment::enqueue_phase2_artist_wiki(core(), 3));
  EXPECT_EQ(count("file_path = 'enrich:album:1'"), 1);
  EXPECT_EQ(count("file_path = 'enrich:album:1' AND job_type = 'enrich_album_qobuz'"), 1);
  EXPECT_EQ(count("file_path = 'enrich:album:2'"), 2);
  EXPECT_EQ(count("job_type = 'enrich_artist_wiki'"), 1);
  // A finished row keeps a second request out.
  exec("UPDATE scan_jobs SET status = 'complete' WHERE job_type = 'enrich_album_art'");
  ASSERT_TRUE(enrichment::enqueue_phase2_album_jobs(core(), 2));
  EXPECT_EQ(count("file_path = 'enrich:album:2'"), 2);
}

TEST_F(EnrichmentJobsTest, retry_all_clears_terminal_marks_and_queues_them_again) {
  add_job("enrich_album", "enrich:album:1");
  add_job("enrich_artist", "enrich:artist:1");
  exec("UPDATE scan_jobs SET status = 'complete';"
       "UPDATE albums SET enrichment_failure_count = 3, enrichment_terminal_reason = 'mirror JSON: x', "
       "enrichment_attempted_at = 'x' WHERE id = 1;"
       "UPDATE artists SET enrichment_terminal_reason = 'no_match', enrichment_attempted_at = 'x' WHERE id = 1;"
       "UPDATE albums SET enrichment_attempted_at = 'x' WHERE id = 2");
  EXPECT_EQ(enrichment::count_enrichment_terminal_album_failures(core()), 1);
  auto reply = enrichment::retry_all_enrichment_failures(core());
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_EQ((*reply)["success"], true);
  EXPECT_EQ((*reply)["requeued"], 1);  // the album; its artist is covered by the album's job
  EXPECT_EQ(count("status = 'pending' AND file_path = 'enrich:album:1' AND job_type = 'enrich_album'"), 1);
  EXPECT_EQ(count("status = 'pending' AND file_path = 'enrich:artist:1' AND job_type = 'enrich_artist'"), 1);
  EXPECT_EQ(query<std::int64_t>("SELECT enrichment_failure_count FROM albums WHERE id = 1"), 0);
  EXPECT_EQ(enrichment::count_enrichment_terminal_album_failures(core()), 0);
  EXPECT_EQ(enrichment::count_pending_enrichment_jobs(core()).retryable_pending, 2);
}

}  // namespace
}  // namespace corvane::enrichment_test
