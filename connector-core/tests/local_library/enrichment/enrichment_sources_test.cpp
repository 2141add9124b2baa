// Enrichment jobs against the fake outside sources, on a live catalogue.

#include <future>

#include <gtest/gtest.h>

#include "enrichment_test_support.hpp"
#include "local_library/enrichment/progress.hpp"
#include "local_library/enrichment/worker.hpp"
#include "local_library/upkeep/quiet_open.hpp"

namespace corvane::enrichment_test {
namespace {

using nlohmann::json;

class EnrichmentSourcesTest : public EnrichmentCatalogueTest {
 protected:
  // An album "Discovery" by "Daft Punk" with one present track in a folder without cover files.
  void add_album_with_track() {
    const auto folder = root_ / "music" / "Discovery";
    std::filesystem::create_directories(folder);
    exec("INSERT INTO artists(id, name, sort_name) VALUES (1, 'Daft Punk', 'daft punk');"
         "INSERT INTO albums(id, title, sort_title, identity_key, album_artist_id, created_at, updated_at) "
         "VALUES (1, 'Discovery', 'discovery', 'k1', 1, 'x', 'x');"
         "INSERT INTO folders(id, path, created_at, updated_at) VALUES (1, '" + folder.string() + "', 'x', 'x');"
         "INSERT INTO files(id, folder_id, absolute_path, path_key, relative_path, file_name, extension, size_bytes, modified_at) "
         "VALUES (1, 1, '" + (folder / "01.flac").string() + "', 'p1', '01.flac', '01.flac', 'flac', 1, 'x');"
         "INSERT INTO tracks(id, file_id, title, sort_title, album_id, created_at, updated_at) VALUES (1, 1, 'One More Time', 'o', 1, 'x', 'x')");
  }

  json sources_data() {
    const auto cover = root_ / "cover.jpg";
    std::ofstream(cover, std::ios::binary) << cover_test::image_bytes(320, 320, 3, vips::Format::Jpeg);
    return {{"releases", json::array({{{"id", kRelease},
                                       {"title", "Discovery"},
                                       {"country", "FR"},
                                       {"date", "2001-03-12"},
                                       {"label-info", json::array({{{"label", {{"name", "Virgin"}}}}})},
                                       {"artist-credit", json::array({{{"artist", {{"name", "Daft Punk"}}}}})}}})},
            {"artists", json::array({{{"mbid", kArtist},
                                      {"name", "Daft Punk"},
                                      {"sort-name", "Daft Punk"},
                                      {"country", "FR"},
                                      {"begin-area", {{"name", "Paris"}}}}})},
            {"covers", {{kRelease, cover.string()}}},
            {"catalog", json::array({{{"title", "Discovery"},
                                      {"artist", {{"name", "Daft Punk"}}},
                                      {"label", {{"name", "Virgin Records"}}},
                                      {"genre", {{"name", "Electronic"}}},
                                      {"release_date_original", "2001-03-07"}}})},
            {"wiki", {{"Daft_Punk", {{"type", "standard"},
                                      {"description", "French electronic music band"},
                                      {"extract", "Daft Punk were a French electronic music duo."}}}}}};
  }
};

TEST_F(EnrichmentSourcesTest, an_album_and_its_artist_are_enriched_from_every_source) {
  add_album_with_track();
  start_sources(sources_data());
  add_job("enrich_album", "enrich:album:1");
  add_job("enrich_artist", "enrich:artist:1");
  // album, artist, then the second phase: catalogue search, wiki summary, cover art.
  EXPECT_EQ(drain_jobs(), 5);

  EXPECT_EQ(column<std::string>("SELECT musicbrainz_release_id FROM albums WHERE id = 1"), kRelease);
  EXPECT_EQ(column<std::string>("SELECT label FROM albums WHERE id = 1"), "Virgin Records");
  EXPECT_EQ(column<std::string>("SELECT country FROM albums WHERE id = 1"), "FR");
  EXPECT_EQ(column<std::string>("SELECT release_date FROM albums WHERE id = 1"), "2001-03-07");
  EXPECT_EQ(column<std::int64_t>("SELECT year FROM albums WHERE id = 1"), 2001);
  EXPECT_EQ(column<std::string>("SELECT genre FROM albums WHERE id = 1"), "Electronic");
  EXPECT_EQ(column<std::string>("SELECT cover_art_url FROM albums WHERE id = 1"),
            sources_->origin() + "/images/" + kRelease);
  EXPECT_EQ(column<std::string>("SELECT aw.source FROM albums a JOIN artwork aw ON aw.id = a.artwork_id WHERE a.id = 1"),
            "external");
  EXPECT_TRUE(column<std::string>("SELECT cover_art_thumb_hash FROM albums WHERE id = 1"));

  EXPECT_EQ(column<std::string>("SELECT musicbrainz_id FROM artists WHERE id = 1"), kArtist);
  EXPECT_EQ(column<std::string>("SELECT begin_area FROM artists WHERE id = 1"), "Paris");
  EXPECT_EQ(column<std::string>("SELECT biography FROM artists WHERE id = 1"), "Daft Punk were a French electronic music duo.");
  EXPECT_EQ(query<std::int64_t>("SELECT COUNT(*) FROM scan_jobs WHERE status != 'complete'"), 0);

  // The artist was searched by its stored name as it is, only URL-encoded.
  const auto searches = sources_->requests("mirror");
  ASSERT_EQ(searches.size(), 2u);
  EXPECT_NE(searches[1]["target"].get<std::string>().find("/artists?query=Daft%20Punk&limit=5"), std::string::npos);
}

TEST_F(EnrichmentSourcesTest, local_art_and_user_edits_are_kept_and_an_artist_takes_its_places_from_the_match) {
  add_album_with_track();
  std::ofstream(root_ / "music" / "Discovery" / "folder.jpg") << "x";
  exec("UPDATE albums SET user_edited = 1, year = 1999, genre = 'House' WHERE id = 1;"
       "UPDATE artists SET user_edited = 1, sort_name = 'mine', country = 'XX' WHERE id = 1;"
       "INSERT INTO artists(id, name, sort_name, country, begin_area) VALUES (2, 'The \"Quoted\" Band', 'q', 'IS', 'Reykjavik')");
  json data = sources_data();
  // No country or area: the match says none, so the row holds none.
  data["artists"].push_back({{"mbid", kRelease}, {"name", "The \"Quoted\" Band"}});
  start_sources(data);
  add_job("enrich_album", "enrich:album:1");
  add_job("enrich_artist", "enrich:artist:1");
  add_job("enrich_artist", "enrich:artist:2");
  drain_jobs();

  EXPECT_EQ(column<std::int64_t>("SELECT year FROM albums WHERE id = 1"), 1999);
  EXPECT_EQ(column<std::string>("SELECT genre FROM albums WHERE id = 1"), "House");
  // The folder cover counts as local art: no cover-art job, no download.
  EXPECT_EQ(query<std::int64_t>("SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'enrich_album_art'"), 0);
  EXPECT_FALSE(column<std::int64_t>("SELECT artwork_id FROM albums WHERE id = 1"));
  EXPECT_TRUE(sources_->requests("cover").empty());

  EXPECT_EQ(column<std::string>("SELECT musicbrainz_id FROM artists WHERE id = 1"), kArtist);
  // A user edit keeps only the sort name: the places are the match's.
  EXPECT_EQ(column<std::string>("SELECT sort_name FROM artists WHERE id = 1"), "mine");
  EXPECT_EQ(column<std::string>("SELECT country FROM artists WHERE id = 1"), "FR");
  EXPECT_EQ(column<std::string>("SELECT begin_area FROM artists WHERE id = 1"), "Paris");
  EXPECT_EQ(column<std::string>("SELECT musicbrainz_id FROM artists WHERE id = 2"), kRelease);
  EXPECT_EQ(column<std::string>("SELECT sort_name FROM artists WHERE id = 2"), "The \"Quoted\" Band");
  EXPECT_FALSE(column<std::string>("SELECT country FROM artists WHERE id = 2"));
  EXPECT_FALSE(column<std::string>("SELECT begin_area FROM artists WHERE id = 2"));
}

TEST_F(EnrichmentSourcesTest, broken_mirror_answers_are_counted_failures_never_a_terminal_no_match) {
  shorten_request_timings();  // the slow mirror outlasts the time limit
  add_album_with_track();
  start_sources(sources_data());
  struct Case {
    const char* fault;
    const char* reason_start;
  };
  const Case cases[] = {{"malformed", "mirror JSON"},        {"truncated", "mirror JSON"},
                        {"oversized", "mirror request:"},
                        {"500", "mirror HTTP 500"},          {"slow", "mirror request:"}};
  std::int64_t failures = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(http_get(sources_->origin() + "/_control/fault?service=mirror&kind=" + c.fault));
    enrichment::reset_pacing_for_tests();
    exec("DELETE FROM scan_jobs; UPDATE albums SET enrichment_failure_count = 0, enrichment_terminal_reason = NULL");
    add_job("enrich_album", "enrich:album:1");
    auto job = enrichment::claim_next_enrichment_job(core());
    ASSERT_TRUE(job.ok() && *job);
    auto outcome = enrichment::enrich_album_job(core(), **job, {});
    ASSERT_FALSE(outcome.ok()) << c.fault;
    EXPECT_TRUE(outcome.error().message.starts_with(c.reason_start)) << c.fault << ": " << outcome.error().message;
    ASSERT_TRUE(enrichment::process_enrichment_job(core(), **job, {}));
    EXPECT_EQ(query<std::int64_t>("SELECT enrichment_failure_count FROM albums WHERE id = 1"), 1) << c.fault;
    EXPECT_FALSE(column<std::string>("SELECT enrichment_terminal_reason FROM albums WHERE id = 1")) << c.fault;
    ++failures;
  }
  EXPECT_EQ(failures, 5);
}

TEST_F(EnrichmentSourcesTest, a_wiki_outage_goes_through_the_failure_budget_and_ends_terminal_on_the_third) {
  shorten_request_timings();
  exec("INSERT INTO artists(id, name, sort_name, musicbrainz_id) VALUES (1, 'Daft Punk', 'd', '" + std::string(kArtist) + "')");
  start_sources(sources_data(), {"--fault", "wiki=503"});
  for (int attempt = 1; attempt <= 3; ++attempt) {
    exec("DELETE FROM scan_jobs");
    add_job("enrich_artist_wiki", "enrich:artist:1");
    EXPECT_EQ(drain_jobs(), 1);
    EXPECT_EQ(query<std::int64_t>("SELECT enrichment_failure_count FROM artists WHERE id = 1"), attempt);
    const auto reason = column<std::string>("SELECT enrichment_terminal_reason FROM artists WHERE id = 1");
    if (attempt < 3) {
      EXPECT_FALSE(reason);
    } else {
      EXPECT_EQ(reason, "wiki HTTP 503 Service Unavailable");
    }
  }
  // Each attempt sent three times (two retries, after the first resend wait and twice that).
  EXPECT_EQ(sources_->requests("wiki").size(), 9u);
}

TEST_F(EnrichmentSourcesTest, the_catalogue_application_id_never_reaches_a_stored_reason) {
  add_album_with_track();
  start_sources(sources_data());
  // Nothing listens there: the connection is refused on every send, and the client's error
  // quotes the address it tried. Two failures are already counted, so this one is stored.
  env_.emplace_back(std::make_unique<log_test::ScopedEnv>("CORVANE_CATALOG_SEARCH_ORIGIN", std::string("http://127.0.0.1:9")));
  exec("UPDATE albums SET enrichment_failure_count = 2 WHERE id = 1");
  add_job("enrich_album_qobuz", "enrich:album:1");
  EXPECT_EQ(drain_jobs(), 1);
  const auto reason = column<std::string>("SELECT enrichment_terminal_reason FROM albums WHERE id = 1");
  ASSERT_TRUE(reason);
  EXPECT_TRUE(reason->starts_with("request: ")) << *reason;
  EXPECT_EQ(reason->find(kAppId), std::string::npos) << *reason;
}

// The catalogue is asked out of the box: an unset application id takes the default, and only a
// setting that is not nine digits leaves the catalogue unasked.
TEST(EnrichmentCatalogAppId, an_unset_setting_takes_the_default_and_a_malformed_one_none) {
  const struct {
    std::optional<std::string> setting;
    std::optional<std::string> app_id;
  } cases[] = {{std::nullopt, std::string(enrichment::kDefaultCatalogAppId)},
               {" 987654321 ", "987654321"},
               {"12345678", std::nullopt},
               {"12345678x", std::nullopt}};
  for (const auto& c : cases) {
    const log_test::ScopedEnv env("CORVANE_CATALOG_APP_ID", c.setting);
    EXPECT_EQ(enrichment::source_endpoints().catalog_app_id, c.app_id) << c.setting.value_or("(unset)");
  }
}

// A stop ends the job's long waits, and its request in flight, at once. The job is then no attempt and no verdict: its row
// stays as the claim left it, the artist is not charged, and nothing more is sent.
TEST_F(EnrichmentSourcesTest, a_stop_during_a_wait_ends_the_job_at_once_and_leaves_its_rows_as_they_were) {
  using namespace std::chrono_literals;
  exec("INSERT INTO artists(id, name, sort_name, musicbrainz_id) VALUES (1, 'Daft Punk', 'd', '" + std::string(kArtist) + "')");
  // One request a minute: the second in the window is answered 429 with a Retry-After of about 60 s.
  const std::vector<std::string> one_a_minute = {"--rate-limit", "1/60000"};
  struct Case {
    const char* wait;
    std::vector<std::string> fake;
    std::function<void()> arrange;
    std::size_t wiki_requests;  // answered by the end of the case, the arranging one included
  };
  const Case cases[] = {
      // A source asked for 100 s: the next request waits for the gap before it goes out.
      {"request gap", one_a_minute, [] { enrichment::note_rate_limited(100s); }, 0},
      // The window's one request goes first, so the job's own is the one turned away.
      {"Retry-After", one_a_minute, [this] { (void)http_get(sources_->origin() + "/api/rest_v1/page/summary/x"); }, 2},
      // The source takes 13 s to answer, past the request's own time limit; the fake counts a
      // request when it answers, so the job's is not counted yet.
      {"a send", {"--fault", "wiki=slow"}, [] {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wait);
    start_sources(sources_data(), c.fake);
    exec("DELETE FROM scan_jobs");
    add_job("enrich_artist_wiki", "enrich:artist:1");
    enrichment::reset_pacing_for_tests();
    c.arrange();
    auto job = enrichment::claim_next_enrichment_job(core());
    ASSERT_TRUE(job.ok() && *job);
    const auto rows = [&] {
      return query<std::string>(
          "SELECT j.status || '|' || j.updated_at || '|' || a.enrichment_failure_count || '|' || "
          "IFNULL(a.enrichment_terminal_reason, '-') || '|' || IFNULL(a.enrichment_attempted_at, '-') || '|' || "
          "IFNULL(a.biography, '-') FROM scan_jobs j, artists a WHERE j.id = " + std::to_string((*job)->id) + " AND a.id = 1");
    };
    const std::string claimed = rows();
    const std::uint64_t limited_before = enrichment::rate_limited_answers();
    std::stop_source stop;
    auto run = std::async(std::launch::async, [&] { return enrichment::process_enrichment_job(core(), **job, stop.get_token()); });
    // In its wait: before the gap's request, in its send, or once the 429 came back.
    for (int i = 0; i < 200 && c.wiki_requests != 0 && enrichment::rate_limited_answers() == limited_before; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(run.wait_for(300ms), std::future_status::timeout) << "the job did not wait";
    stop.request_stop();
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready) << "the stop did not end the wait";
    const Status outcome = run.get();
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(enrichment::is_stopped(outcome.error())) << outcome.error().message;
    EXPECT_EQ(rows(), claimed);
    EXPECT_EQ(sources_->requests("wiki").size(), c.wiki_requests);
  }
  enrichment::reset_pacing_for_tests();
}

TEST_F(EnrichmentSourcesTest, the_worker_runs_once_per_process_and_drains_the_queue) {
  add_album_with_track();
  start_sources(sources_data());
  add_job("enrich_album", "enrich:album:1");
  // Quiet open has not run on this handle: no worker yet.
  enrichment::spawn_enrichment_worker_if_owner(core());
  EXPECT_FALSE(enrichment::enrichment_worker_running(core()));
  local_library::quiet_open::finish_quiet_open_after_work(core());
  enrichment::spawn_enrichment_worker_if_owner(core());
  enrichment::spawn_enrichment_worker_if_owner(core());
  EXPECT_TRUE(enrichment::enrichment_worker_running(core()));
  for (int i = 0; i < 300 && query<std::int64_t>("SELECT COUNT(*) FROM scan_jobs WHERE status != 'complete'") != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  enrichment::stop_enrichment_worker_for_tests(core());
  EXPECT_EQ(query<std::int64_t>("SELECT COUNT(*) FROM scan_jobs WHERE status != 'complete'"), 0);
  EXPECT_EQ(column<std::string>("SELECT musicbrainz_release_id FROM albums WHERE id = 1"), kRelease);
  // One worker: each album request went out once.
  EXPECT_EQ(sources_->requests("mirror").size(), 1u);
}

}  // namespace
}  // namespace corvane::enrichment_test
