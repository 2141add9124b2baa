#include <gtest/gtest.h>

#include <thread>

#include "corvane-local/artwork/local_pass.hpp"
#include "corvane-local/artwork/repair.hpp"
#include "corvane-local/artwork/sidecar_sweep.hpp"
#include "support/artwork_pass_fixture.hpp"
#include "common/hash.hpp"

namespace corvane::local::artwork {
namespace {

namespace stdfs = std::filesystem;
using testing::ArtworkPassTest;
using TrackSpec = ArtworkPassTest::TrackSpec;
using Ids = std::vector<std::int64_t>;

// ---- shared queries ----

TEST_F(ArtworkPassTest, SampleTrackIsTheFirstPresentTrackByDiscNumberAndId) {
  const auto a = album("A");
  track(a, "A/missing-first.flac", TrackSpec().with_status("missing").on_disc(0).numbered(0));
  track(a, "A/d2.flac", TrackSpec().on_disc(2).numbered(1));
  track(a, "A/d1t3.flac", TrackSpec().on_disc(1).numbered(3));
  track(a, "A/nodisc-t9.flac", TrackSpec().numbered(9));  // no disc number sorts as disc 0
  const auto b = album("B");
  track(b, "B/t2.flac", TrackSpec().numbered(2));
  track(b, "B/t-none-later-id.flac");
  const auto only_missing = album("C");
  track(only_missing, "C/gone.flac", TrackSpec().with_status("missing"));

  EXPECT_EQ(repair::sample_track_path(library(), a).value(),
            (dir_.path() / "music/A/nodisc-t9.flac").string());
  EXPECT_EQ(repair::sample_track_path(library(), b).value(),
            (dir_.path() / "music/B/t-none-later-id.flac").string());
  EXPECT_EQ(repair::sample_track_path(library(), only_missing).value(), std::nullopt);
  EXPECT_EQ(repair::sample_track_path(library(), 999).value(), std::nullopt);

  // Many albums at once pick the same tracks, and only for the albums asked about.
  const auto unasked = album("D");
  track(unasked, "D/01.flac");
  const repair::SampleTrackPaths expected = {
      {a, (dir_.path() / "music/A/nodisc-t9.flac").string()},
      {b, (dir_.path() / "music/B/t-none-later-id.flac").string()}};
  EXPECT_EQ(repair::sample_track_paths(library(), {a, b, only_missing, 999}).value(), expected);
  EXPECT_TRUE(repair::sample_track_paths(library(), {}).value().empty());
}

// Disc and track numbers stored as text or fractions order as SQLite orders them: after the
// integers, or between them.
TEST_F(ArtworkPassTest, SampleTracksOfManyAlbumsFollowSqliteOrderForOddNumbers) {
  const auto text_disc = album("Text");
  track(text_disc, "T/text.flac", TrackSpec().on_disc(1));
  const auto text_track = last_track_;
  track(text_disc, "T/d9.flac", TrackSpec().on_disc(9));
  const auto fraction = album("Fraction");
  track(fraction, "F/t1-5.flac", TrackSpec().numbered(1));
  const auto fraction_track = last_track_;
  track(fraction, "F/t1.flac", TrackSpec().numbered(1));
  exec_insert("UPDATE tracks SET disc_number = 'one' WHERE id = " + std::to_string(text_track));
  exec_insert("UPDATE tracks SET track_number = 1.5 WHERE id = " + std::to_string(fraction_track));
  const repair::SampleTrackPaths expected = {{text_disc, (dir_.path() / "music/T/d9.flac").string()},
                                             {fraction, (dir_.path() / "music/F/t1.flac").string()}};
  EXPECT_EQ(repair::sample_track_paths(library(), {text_disc, fraction}).value(), expected);
  EXPECT_EQ(repair::sample_track_path(library(), text_disc).value(), expected.at(text_disc));
  EXPECT_EQ(repair::sample_track_path(library(), fraction).value(), expected.at(fraction));
}

TEST_F(ArtworkPassTest, LocalArtworkMeansAnEmbeddedOrFolderRow) {
  struct Case {
    std::optional<std::string> source;
    bool local;
  };
  const std::vector<Case> cases = {
      {"embedded", true}, {"folder", true}, {"external", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    const auto id = album("A" + c.source.value_or("none"));
    if (c.source) link_artwork(id, artwork_row(*c.source));
    EXPECT_EQ(library().album_has_local_artwork(id).value(), c.local) << c.source.value_or("none");
  }
  EXPECT_FALSE(library().album_has_local_artwork(12345).value());
}

TEST_F(ArtworkPassTest, MissingArtworkQueriesAndPendingCloudCount) {
  const auto other_folder = add_folder_row((dir_.path() / "elsewhere").string());
  const auto with_url = album("Url", ", cover_art_url", ", 'https://covers.example/1.jpg'");
  track(with_url, "Url/01.flac");
  const auto external = album("External");
  track(external, "External/01.flac");
  link_artwork(external, artwork_row("external"));
  const auto local = album("Local");
  track(local, "Local/01.flac");
  link_artwork(local, artwork_row("folder"));
  const auto no_present = album("Gone");
  track(no_present, "Gone/01.flac", TrackSpec().with_status("missing"));
  const auto plain = album("Plain");
  track(plain, "Plain/01.flac");
  track(plain, "Plain/02.flac");
  exec_insert("UPDATE files SET folder_id = " + std::to_string(other_folder) +
              " WHERE absolute_path LIKE '%/Plain/%'");

  EXPECT_EQ(library().albums_missing_local_artwork(std::nullopt).value(),
            (Ids{with_url, external, plain}));
  auto scoped = library().albums_missing_local_artwork(Ids{other_folder}).value();
  EXPECT_EQ(scoped, Ids{plain});
  EXPECT_TRUE(library().albums_missing_local_artwork(Ids{}).value().empty());
  // A cloud cover URL is not artwork: that album still waits for its cover; the external row
  // counts as having one.
  EXPECT_EQ(library().count_covers_pending_cloud().value(), 2u);
}

// ---- fast local art pass ----

TEST_F(ArtworkPassTest, EmptyPassReportsOnlyThePendingCount) {
  track(album("A"), "A/01.flac");
  testing::EventRecorder events;
  auto report = library().run_fast_local_art_pass_for_albums({});
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->covers_pending_cloud, 1u);
  EXPECT_EQ(report->candidates + report->covers_from_local + report->skipped_no_local_art +
                report->skipped_missing_path + report->local_art_pass_duration,
            0u);
  EXPECT_TRUE(events.events().empty());
}

TEST_F(ArtworkPassTest, PassCountsEveryAlbumOnceAcrossWorkerGroups) {
  if (!testing::have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg";
  Ids ids;
  Ids covered;
  for (int i = 0; i < 30; ++i) {
    const auto id = album("Covered " + std::to_string(i));
    folder_cover(track(id, "C" + std::to_string(i) + "/01.flac"));
    ids.push_back(id);
    covered.push_back(id);
  }
  // Only the sample track is looked at: a later track's folder image does not help.
  for (int i = 0; i < 20; ++i) {
    const auto id = album("Bare " + std::to_string(i));
    track(id, "B" + std::to_string(i) + "/01.flac", TrackSpec().numbered(1));
    folder_cover(track(id, "B" + std::to_string(i) + "-other/02.flac", TrackSpec().numbered(2)));
    ids.push_back(id);
  }
  for (int i = 0; i < 17; ++i) {
    const auto id = album("Deleted " + std::to_string(i));
    track(id, "D" + std::to_string(i) + "/01.flac", TrackSpec().not_on_disk());
    ids.push_back(id);
  }
  const auto directory = album("Directory");
  stdfs::create_directories(dir_.path() / "music/Dir/01.flac");
  track(directory, "Dir/01.flac", TrackSpec().not_on_disk());
  const auto no_tracks = album("Empty");
  const auto already = album("Already");
  folder_cover(track(already, "Already/01.flac"));
  link_artwork(already, artwork_row("embedded"));
  ids.insert(ids.end(), {directory, no_tracks, already});
  ASSERT_EQ(ids.size(), 70u);
  // Outside the pass but still waiting for a cloud cover.
  track(album("Not asked"), "NotAsked/01.flac");

  testing::EventRecorder events;
  auto report = library().run_fast_local_art_pass_for_albums(ids);
  ASSERT_TRUE(report.ok()) << report.error().message;
  EXPECT_EQ(report->candidates, 70u);
  EXPECT_EQ(report->covers_from_local, 30u);
  EXPECT_EQ(report->skipped_no_local_art, 21u);
  EXPECT_EQ(report->skipped_missing_path, 19u);
  EXPECT_EQ(report->covers_pending_cloud, 20u + 17u + 1u + 1u);
  for (const auto id : covered) EXPECT_EQ(artwork_source_of(id), "folder");
  EXPECT_EQ(artwork_source_of(already), "embedded");

  const auto done = events.with_message_prefix("[artwork] fast local-art pass complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("covers_from_local"), "30");
  EXPECT_EQ(done[0].field("candidates"), "70");
  EXPECT_EQ(done[0].target, "corvane_local::artwork");
  EXPECT_EQ(events.with_message_prefix("[artwork] fast local-art pass starting").size(), 1u);
}

// A pass cut into batches runs the workers alone on each batch: they cover and tally what they
// were given and leave the whole-library count, and its log line, to the pass.
TEST_F(ArtworkPassTest, BatchWorkersTallyTheirAlbumsWithoutCountingTheLibrary) {
  if (!testing::have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg";
  const auto covered = album("Covered");
  folder_cover(track(covered, "C/01.flac"));
  const auto deleted = album("Deleted");
  track(deleted, "D/01.flac", TrackSpec().not_on_disk());
  track(album("Not asked"), "NotAsked/01.flac");

  testing::EventRecorder events;
  const auto report = library().run_local_art_workers_for_albums({covered, deleted});
  EXPECT_EQ(report.candidates, 2u);
  EXPECT_EQ(report.covers_from_local, 1u);
  EXPECT_EQ(report.skipped_missing_path, 1u);
  EXPECT_EQ(report.covers_pending_cloud, 0u);
  EXPECT_EQ(artwork_source_of(covered), "folder");
  EXPECT_TRUE(events.with_message_prefix("[artwork] fast local-art pass").empty());
  EXPECT_EQ(library().count_covers_pending_cloud().value(), 2u);
}

// ---- sidecar sweep ----

TEST_F(ArtworkPassTest, OnlyTheTextOneMarksTheSweepDone) {
  if (!testing::have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg";
  const auto a = album("A");
  folder_cover(track(a, "A/01.flac"));
  struct Case {
    std::string value;
    bool done;
  };
  for (const Case& c : {Case{"true", false}, Case{"0", false}, Case{" 1", false}, Case{"1", true}}) {
    ASSERT_TRUE(repair::write_library_meta(library(), sidecar_sweep::kSweepDoneKey, c.value).ok());
    EXPECT_EQ(library().sidecar_sweep_needed().value(), !c.done) << c.value;
  }
  // Marked done: the album is left alone.
  auto report = library().run_sidecar_folder_art_sweep();
  ASSERT_TRUE(report.ok());
  EXPECT_TRUE(report->already_complete);
  EXPECT_EQ(artwork_source_of(a), "none");
}

TEST_F(ArtworkPassTest, SweepTakesFolderImagesThenNeverRunsAgain) {
  if (!testing::have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg";
  const auto with_image = album("With image");
  folder_cover(track(with_image, "W/01.flac"));
  const auto without = album("Without");
  track(without, "N/01.flac");
  const auto local = album("Local");
  folder_cover(track(local, "L/01.flac"));
  link_artwork(local, artwork_row("embedded"));

  testing::EventRecorder events;
  auto first = library().run_sidecar_folder_art_sweep();
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_FALSE(first->already_complete);
  EXPECT_EQ(first->candidates, 1u);
  EXPECT_EQ(first->extracted, 1u);
  EXPECT_EQ(first->skipped_no_sidecar + first->skipped_missing_path, 0u);
  EXPECT_EQ(artwork_source_of(with_image), "folder");
  EXPECT_EQ(meta(std::string(sidecar_sweep::kSweepDoneKey)), "1");
  EXPECT_EQ(events.count("[artwork] sidecar upgrade sweep complete"), 1u);

  // A new image would be a candidate, but the catalogue has been swept.
  folder_cover(dir_.path() / "music/N/01.flac");
  auto second = library().run_sidecar_folder_art_sweep();
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->already_complete);
  EXPECT_EQ(artwork_source_of(without), "none");
}

TEST_F(ArtworkPassTest, SweepWithNothingToDoStillRecordsItsCompletion) {
  track(album("No image"), "N/01.flac");
  auto report = library().run_sidecar_folder_art_sweep();
  ASSERT_TRUE(report.ok());
  EXPECT_TRUE(report->already_complete);
  EXPECT_EQ(report->candidates, 0u);
  EXPECT_FALSE(library().sidecar_sweep_needed().value());
}

TEST_F(ArtworkPassTest, SweepFailingMidwayKeepsEarlierCoversAndLeavesTheMarkUnset) {
  if (!testing::have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg";
  Ids ids;
  for (int i = 0; i < 40; ++i) {
    const auto id = album("Album " + std::to_string(i));
    folder_cover(track(id, "S" + std::to_string(i) + "/01.flac"));
    ids.push_back(id);
  }
  exec_insert("CREATE TRIGGER refuse_tenth BEFORE UPDATE OF artwork_id ON albums WHEN NEW.id = " +
              std::to_string(ids[9]) + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed = library().run_sidecar_folder_art_sweep();
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message.find("refused"), std::string::npos);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(artwork_source_of(ids[i]), "folder") << i;
  EXPECT_EQ(artwork_source_of(ids[10]), "none");
  EXPECT_EQ(meta(std::string(sidecar_sweep::kSweepDoneKey)), std::nullopt);

  // The next run starts over with the albums still missing a cover.
  exec_insert("DROP TRIGGER refuse_tenth");
  auto retried = library().run_sidecar_folder_art_sweep();
  ASSERT_TRUE(retried.ok()) << retried.error().message;
  EXPECT_EQ(retried->candidates, 31u);
  EXPECT_EQ(retried->extracted, 31u);
  EXPECT_EQ(meta(std::string(sidecar_sweep::kSweepDoneKey)), "1");
}

// ---- missing local artwork ----

TEST_F(ArtworkPassTest, CandidateFingerprintIsOverSortedDecimalIds) {
  const auto expect_hash_of = [](const std::string& text) {
    return hash::to_hex(hash::sha256(text));
  };
  EXPECT_EQ(repair::candidate_fingerprint({10, -3, 2}), expect_hash_of("-3,2,10"));
  EXPECT_EQ(repair::candidate_fingerprint({7}), expect_hash_of("7"));
  EXPECT_EQ(repair::candidate_fingerprint({}), expect_hash_of(""));
}

TEST_F(ArtworkPassTest, MissingRepairIsSkippedWhenEveryAlbumHasLocalArtwork) {
  const auto a = album("A");
  track(a, "A/01.flac");
  link_artwork(a, artwork_row("folder"));
  const auto before = scalar<std::int64_t>("SELECT COUNT(*) FROM library_meta");
  auto report = library().repair_missing_extracted_artwork();
  ASSERT_TRUE(report.ok());
  EXPECT_TRUE(report->skipped);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM library_meta"), before);
}

TEST_F(ArtworkPassTest, ZeroExtractionRunIsRememberedUntilASampleFileChanges) {
  if (!testing::have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg";
  const auto bare = album("Bare");
  const auto sample = track(bare, "Bare/01.flac");
  const auto deleted = album("Deleted");
  track(deleted, "Deleted/01.flac", TrackSpec().not_on_disk());

  auto first = library().repair_missing_extracted_artwork();
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_FALSE(first->skipped);
  EXPECT_EQ(first->candidates, 2u);
  EXPECT_EQ(first->skipped_no_local_art, 1u);
  EXPECT_EQ(first->skipped_missing_path, 1u);
  EXPECT_EQ(meta(std::string(repair::kLastExtractedKey)), "0");
  const auto mtimes = meta(std::string(repair::kMtimeFingerprintKey)).value_or("");
  EXPECT_EQ(mtimes.size(), 64u);
  EXPECT_EQ(meta(std::string(repair::kFingerprintKey)), repair::candidate_fingerprint({bare, deleted}));
  EXPECT_EQ(meta(std::string(repair::kExtractedOnceKey)), std::nullopt);

  testing::EventRecorder events;
  // The fast local-art pass asks the same question before its workers look at the same files.
  EXPECT_TRUE(repair::missing_artwork_search_unchanged(library()).value());
  EXPECT_TRUE(library().repair_missing_extracted_artwork().value().skipped);
  EXPECT_TRUE(events.events().empty());

  // A new modification time makes the next call work and store the new fingerprint.
  stdfs::last_write_time(sample, stdfs::last_write_time(sample) + std::chrono::seconds(5));
  EXPECT_FALSE(repair::missing_artwork_search_unchanged(library()).value());
  auto touched = library().repair_missing_extracted_artwork();
  ASSERT_TRUE(touched.ok());
  EXPECT_FALSE(touched->skipped);
  const auto new_mtimes = meta(std::string(repair::kMtimeFingerprintKey)).value_or("");
  EXPECT_NE(new_mtimes, mtimes);
  EXPECT_TRUE(library().repair_missing_extracted_artwork().value().skipped);

  // An invalidated (empty) fingerprint never allows a skip.
  ASSERT_TRUE(repair::write_library_meta(library(), repair::kFingerprintKey, "").ok());
  EXPECT_FALSE(repair::missing_artwork_search_unchanged(library()).value());
  EXPECT_FALSE(library().repair_missing_extracted_artwork().value().skipped);

  // An image appearing beside a touched sample file: a picture is extracted and recorded.
  folder_cover(sample);
  stdfs::last_write_time(sample, stdfs::last_write_time(sample) + std::chrono::seconds(5));
  auto extracted = library().repair_missing_extracted_artwork();
  ASSERT_TRUE(extracted.ok()) << extracted.error().message;
  EXPECT_EQ(extracted->extracted, 1u);
  EXPECT_EQ(artwork_source_of(bare), "folder");
  EXPECT_EQ(meta(std::string(repair::kLastExtractedKey)), "1");
  EXPECT_EQ(meta(std::string(repair::kExtractedOnceKey)), "1");
  // The remaining candidate set changed: the run works again instead of skipping.
  EXPECT_FALSE(repair::missing_artwork_search_unchanged(library()).value());
  EXPECT_FALSE(library().repair_missing_extracted_artwork().value().skipped);
  EXPECT_TRUE(library().repair_missing_extracted_artwork().value().skipped);
}

TEST_F(ArtworkPassTest, MtimeFingerprintTellsAppearedAndVanishedSampleFiles) {
  const auto a = album("A");
  const auto sample = track(a, "A/01.flac");
  const auto with_file = repair::candidate_mtime_fingerprint(library(), {a}).value();
  stdfs::remove(sample);
  const auto without_file = repair::candidate_mtime_fingerprint(library(), {a}).value();
  EXPECT_NE(with_file, without_file);
  // A vanished sample file contributes only the album id.
  std::string id_bytes(8, '\0');
  for (int i = 0; i < 8; ++i) id_bytes[i] = static_cast<char>((static_cast<std::uint64_t>(a) >> (8 * i)) & 0xff);
  EXPECT_EQ(without_file, hash::to_hex(hash::sha256(id_bytes)));
}

// ---- precedence ----

TEST_F(ArtworkPassTest, EmptyScopeRepairsNothingAndEmitsNothing) {
  const auto a = album("A", ", cover_art_url", ", 'https://x'");
  link_artwork(a, artwork_row("folder"));
  testing::EventRecorder events;
  auto result = library().repair_artwork_precedence_scoped(Ids{});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->repaired + result->reverted, 0u);
  EXPECT_TRUE(events.events().empty());
  EXPECT_EQ(cover_url_of(a), "https://x");
}

TEST_F(ArtworkPassTest, LocalArtworkWinsOverCloudCoverUrls) {
  if (!testing::have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg";
  const auto url = std::string(", 'https://covers.example/c.jpg'");
  const auto has_local = album("Local", ", cover_art_url", url);
  track(has_local, "Local/01.flac");
  link_artwork(has_local, artwork_row("embedded"));
  const auto no_picture = album("No picture", ", cover_art_url", url);
  track(no_picture, "NoPicture/01.flac");
  const auto can_extract = album("Can extract", ", cover_art_url", url);
  folder_cover(track(can_extract, "CanExtract/01.flac"));
  const auto blank_url = album("Blank", ", cover_art_url", ", '   '");
  folder_cover(track(blank_url, "Blank/01.flac"));
  const auto out_of_scope = album("Out of scope", ", cover_art_url", url);
  link_artwork(out_of_scope, artwork_row("folder"));

  testing::EventRecorder events;
  auto scoped = library().repair_artwork_precedence_scoped(Ids{has_local, no_picture, can_extract, blank_url});
  ASSERT_TRUE(scoped.ok()) << scoped.error().message;
  EXPECT_EQ(scoped->repaired, 3u);
  EXPECT_EQ(scoped->reverted, 2u);
  EXPECT_EQ(cover_url_of(has_local), "NULL");
  EXPECT_EQ(cover_url_of(no_picture), "https://covers.example/c.jpg");
  EXPECT_EQ(cover_url_of(can_extract), "NULL");
  EXPECT_EQ(artwork_source_of(can_extract), "folder");
  EXPECT_EQ(cover_url_of(blank_url), "   ");
  EXPECT_EQ(cover_url_of(out_of_scope), "https://covers.example/c.jpg");
  auto done = events.with_message_prefix("[artwork] repaired n=");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].message, "[artwork] repaired n=3 enrichment_overwrites_reverted=2");
  EXPECT_EQ(done[0].field("scope_albums"), "4");
  EXPECT_EQ(done[0].field("library_wide"), "false");

  auto whole = library().repair_artwork_precedence_scoped(std::nullopt);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->repaired, 2u);  // the out-of-scope album, and the one without picture again
  EXPECT_EQ(whole->reverted, 1u);
  done = events.with_message_prefix("[artwork] repaired n=");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_FALSE(done[1].has_field("scope_albums"));
  EXPECT_EQ(done[1].field("library_wide"), "true");
}

TEST_F(ArtworkPassTest, CloudCoverStaysWhenNoLocalCoverTakesItsPlace) {
  if (!testing::have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg";
  // The folder image is there, but the album's external artwork row keeps the artwork job
  // from storing it: removing the URL would leave the album with no cover at all.
  const auto album_id = album("External", ", cover_art_url", ", 'https://covers.example/e.jpg'");
  folder_cover(track(album_id, "External/01.flac"));
  link_artwork(album_id, artwork_row("external"));
  auto result = library().repair_artwork_precedence_scoped(Ids{album_id});
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result->repaired, 1u);
  EXPECT_EQ(result->reverted, 0u);
  EXPECT_EQ(cover_url_of(album_id), "https://covers.example/e.jpg");
  EXPECT_EQ(artwork_source_of(album_id), "external");
}

}  // namespace
}  // namespace corvane::local::artwork
