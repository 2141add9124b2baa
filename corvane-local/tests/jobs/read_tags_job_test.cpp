#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "support/engine_fixture.hpp"
#include "corvane-local/paths.hpp"
#include "corvane-local/scanner/tags/folder_gate.hpp"
#include "corvane-local/scanner/tags/read_tags_job.hpp"
#include "corvane-local/scanner/tags/staged.hpp"
#include "corvane-local/scanner/warn_session.hpp"
#include "support/tag_fixtures.hpp"
#include "corvane-local/jobs/handlers.hpp"
#include "corvane-local/jobs/parallel_drain.hpp"

namespace corvane::local::scanner::tags {
namespace {

class ReadTagsJob : public testing::EngineTest {
 protected:
  FolderGate& gate() { return library().inner()->folder_gate; }
  void SetUp() override {
    EngineTest::SetUp();
    library().set_job_handlers(std::make_shared<TagJobHandlers>());
    folder_ = add_folder_row((dir_.path() / "music").string());
  }

  TrackTags staged_tags_of(std::int64_t file_id) {
    auto decoded = decode_staged_tags(scalar("SELECT tags_json FROM staged_tags WHERE file_id = " +
                                             std::to_string(file_id)));
    EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error().message);
    return decoded ? *decoded : TrackTags{};
  }

  // Persists `decoded` as the drain's writer does for the claimed read_tags job `job_id`.
  void persist_claimed_read_tags(std::int64_t job_id, std::int64_t file_id, const jobs::DecodedTags& decoded) {
    jobs::ClaimedJob job;
    job.id = job_id;
    job.job_type = "read_tags";
    job.folder_id = folder_;
    job.file_id = file_id;
    job.claim_token = scalar<std::int64_t>("SELECT COALESCE(claim_token, 0) FROM scan_jobs WHERE id = " +
                                           std::to_string(job_id));
    DbConnectionGuard db = library().connection();
    auto transaction = sqlite::Transaction::begin(*db);
    ASSERT_TRUE(transaction);
    TagJobHandlers handlers;
    auto persisted = handlers.persist_read_tags_in_transaction(library(), *db, job, folder_, decoded);
    ASSERT_TRUE(persisted) << persisted.error().message;
    ASSERT_TRUE(transaction->commit());
  }

  std::int64_t folder_ = 0;
};

TEST_F(ReadTagsJob, ClaimedJobStagesTheFileTagsWithFallbacks) {
  const auto path = dir_.path() / "music" / "Some Album" / "01 Intro.wav";
  testing::write_file(path, testing::wav_file({{"LIST", testing::info_list({{"IART", "Artist"}})}}, 176400));
  const auto file_id = add_file_row(folder_, path.string());
  const auto job = add_job("read_tags", folder_, file_id, path.string());

  auto processed = library().process_one_pending_job_for_folder_ids({folder_});
  ASSERT_TRUE(processed);
  EXPECT_TRUE(*processed);
  EXPECT_EQ(job_status(job), "complete");
  const TrackTags tags = staged_tags_of(file_id);
  EXPECT_EQ(tags.title, "01 Intro");
  EXPECT_EQ(tags.album, "Some Album");
  EXPECT_EQ(tags.artists, std::vector<std::string>({"Artist"}));
  EXPECT_EQ(tags.album_artist, "Artist");
  EXPECT_TRUE(tags.album_artist_is_synthetic);
  EXPECT_EQ(tags.duration_ms, 1000);
  EXPECT_EQ(gate().folder_tag_snapshot_for(path)->album_title, "Some Album");
}

TEST_F(ReadTagsJob, UnreadableDsdIsStagedAsFilenameOnlyAndOtherFilesAreMarked) {
  const auto dsd = dir_.path() / "music" / "A" / "02 - Two.dsf";
  testing::write_file(dsd, testing::Bytes(100, 0x11));
  const auto dsd_id = add_file_row(folder_, dsd.string());
  ASSERT_TRUE(read_tags_for_job(library(), dsd_id, std::nullopt));
  const TrackTags parked = staged_tags_of(dsd_id);
  EXPECT_TRUE(parked.is_dsd);
  EXPECT_EQ(parked.bit_depth, 1);
  EXPECT_EQ(parked.track_number, 2);

  const auto flac = dir_.path() / "music" / "A" / "bad.flac";
  testing::write_file(flac, testing::Bytes{'f', 'L', 'a', 'C'});
  const auto flac_id = add_file_row(folder_, flac.string());
  auto failed = read_tags_for_job(library(), flac_id, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(scalar("SELECT status FROM files WHERE id = " + std::to_string(flac_id)), "error");
  EXPECT_EQ(scalar("SELECT error_message FROM files WHERE id = " + std::to_string(flac_id)), failed.error().message);

  auto missing = read_tags_for_job(library(), std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "invalid path: <missing job file>");
}

TEST_F(ReadTagsJob, DecodeWritesNothingAndThePersistGateParksIncompleteDsd) {
  const auto dsd = dir_.path() / "music" / "B" / "x.dsf";
  testing::write_file(dsd, testing::Bytes(100, 0x11));
  const auto file_id = add_file_row(folder_, dsd.string());
  const auto job_id = add_job("read_tags", folder_, file_id, dsd.string(), 0, 3, "running");
  auto decoded = decode_read_tags_for_job(library(), std::nullopt, dsd.string());
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const jobs::DecodedTags>>(decoded));
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM staged_tags"), 0);

  testing::EventRecorder events;
  persist_claimed_read_tags(job_id, file_id, *std::get<std::shared_ptr<const jobs::DecodedTags>>(decoded));
  EXPECT_EQ(skip_reason(paths::storage_path_string(dsd)), "tag_parse_parked/tag_error");
  EXPECT_EQ(job_status(job_id), "complete");
  EXPECT_EQ(events.count("folder materialize gate: pending read_tags reached zero — deferring to chunked sweep"), 1u);
}

// The drain's writer stores the staged form its worker encoded when it read the file: that
// form is of the tags with their fallbacks, and it is what the row holds, key for key.
TEST_F(ReadTagsJob, TheWriterStoresTheStagedFormTheReadingThreadEncoded) {
  const auto path = dir_.path() / "music" / "Some Album" / "03 Third.wav";
  testing::write_file(path, testing::wav_file({{"LIST", testing::info_list({{"IART", "Artist"}})}}, 176400));
  const auto file_id = add_file_row(folder_, path.string());
  const auto job_id = add_job("read_tags", folder_, file_id, path.string(), 0, 3, "running");
  auto decoded = decode_read_tags_for_job(library(), file_id, path.string());
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const jobs::DecodedTags>>(decoded));
  const auto* ours =
      dynamic_cast<const DecodedTrackTags*>(std::get<std::shared_ptr<const jobs::DecodedTags>>(decoded).get());
  ASSERT_NE(ours, nullptr);
  ASSERT_TRUE(ours->staged_json());

  persist_claimed_read_tags(job_id, file_id, *ours);
  EXPECT_EQ(scalar("SELECT tags_json FROM staged_tags WHERE file_id = " + std::to_string(file_id)),
            *ours->staged_json());
  const TrackTags staged = staged_tags_of(file_id);
  EXPECT_EQ(staged.title, "03 Third");
  EXPECT_EQ(staged.album, "Some Album");
  EXPECT_EQ(staged.duration_ms, 1000);
  EXPECT_EQ(staged.album_artist, "Artist");
  EXPECT_EQ(job_status(job_id), "complete");
}

// A job's tag warnings go to its engine's scan session, so an engine opened without the
// program's session counts only its own: what an earlier engine left unsummarised neither
// suppresses its first warning nor joins its count.
TEST_F(ReadTagsJob, EachEngineCountsTheTagWarningsOfItsOwnReads) {
  const auto path = dir_.path() / "music" / "A" / "t.wav";
  testing::write_file(path, testing::wav_file({{"LIST", testing::info_list({{"IN M", "x"}, {"INAM", "Real"}})}}));
  const auto file_id = add_file_row(folder_, path.string());
  const auto bucket_count = [](ScanSession& session) {
    const auto buckets = warn_session::scan_tag_warn_snapshot(session.tag_warnings);
    const auto found = buckets.find("wav_invalid_riff_info_key");
    return found == buckets.end() ? 0u : found->second.count;
  };
  testing::EventRecorder events;
  ASSERT_TRUE(read_tags_for_job(library(), file_id, std::nullopt));
  const std::shared_ptr<ScanSession> first = library().inner()->scan_session;
  EXPECT_EQ(bucket_count(*first), 1u);

  library_.reset();
  auto reopened = LocalLibrary::open(testing::config_in(dir_.path()));
  ASSERT_TRUE(reopened.ok()) << reopened.error().message;
  library_.emplace(std::move(*reopened));
  library().set_job_handlers(std::make_shared<TagJobHandlers>());
  ASSERT_TRUE(read_tags_for_job(library(), file_id, std::nullopt));
  EXPECT_EQ(bucket_count(library().scan_session()), 1u);
  EXPECT_EQ(bucket_count(*first), 1u);
  EXPECT_EQ(events.with_message_prefix("scan tag warn (first of session)").size(), 2u);
}

TEST_F(ReadTagsJob, RestagingAFileUnderAnotherFolderReplacesTheWholeRow) {
  const std::int64_t other_folder = add_folder_row((dir_.path() / "moved").string());
  const std::int64_t file_id = add_file_row(folder_, (dir_.path() / "music" / "a.flac").string());
  TrackTags first;
  first.title = "First";
  TrackTags second;
  second.title = "Second";
  {
    DbConnectionGuard db = library().connection();
    ASSERT_TRUE(stage_decoded_tags_on_connection(*db, file_id, folder_, first));
  }
  exec_insert("UPDATE staged_tags SET created_at = '2001-01-01T00:00:00+00:00'");
  {
    DbConnectionGuard db = library().connection();
    ASSERT_TRUE(stage_decoded_tags_on_connection(*db, file_id, other_folder, second));
  }
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM staged_tags"), 1);
  EXPECT_EQ(scalar<std::int64_t>("SELECT folder_id FROM staged_tags WHERE file_id = " + std::to_string(file_id)),
            other_folder);
  EXPECT_EQ(staged_tags_of(file_id).title, "Second");
  const std::string created = scalar("SELECT created_at FROM staged_tags");
  EXPECT_NE(created, "2001-01-01T00:00:00+00:00");
  EXPECT_TRUE(created.ends_with("+00:00")) << created;
}

TEST(StagedTags, JsonKeepsEveryKeyInOrderAndRoundTrips) {
  TrackTags empty;
  auto encoded = encode_staged_tags(empty);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded,
            "{\"title\":null,\"album\":null,\"album_artist\":null,\"artists\":[],\"composers\":[],\"genres\":[],"
            "\"is_compilation\":false,\"track_number\":null,\"track_total\":null,\"disc_number\":null,"
            "\"disc_total\":null,\"year\":null,\"date\":null,\"original_date\":null,\"album_sort_title\":null,"
            "\"musicbrainz_recording_id\":null,\"musicbrainz_release_id\":null,"
            "\"musicbrainz_release_group_id\":null,\"replaygain_track_gain\":null,\"replaygain_track_peak\":null,"
            "\"replaygain_album_gain\":null,\"replaygain_album_peak\":null,\"r128_track_gain\":null,"
            "\"duration_ms\":null,\"sample_rate\":null,\"bit_depth\":null,\"channels\":null,\"codec\":null,"
            "\"container\":null,\"is_dsd\":false,\"dsd_rate\":null,\"album_artist_is_synthetic\":false}");

  TrackTags full;
  full.title = "Tïtle \"quoted\"";
  full.artists = {"A", "B"};
  full.replaygain_track_gain = -6.54;
  full.replaygain_album_gain = std::numeric_limits<double>::quiet_NaN();
  full.duration_ms = 215000;
  full.is_dsd = true;
  auto round = decode_staged_tags(*encode_staged_tags(full));
  ASSERT_TRUE(round);
  EXPECT_EQ(round->title, full.title);
  EXPECT_EQ(round->artists, full.artists);
  EXPECT_EQ(round->replaygain_track_gain, -6.54);
  EXPECT_FALSE(round->replaygain_album_gain);
  EXPECT_TRUE(round->is_dsd);

  auto missing = decode_staged_tags(R"({"artists":[],"composers":[],"genres":[],"is_compilation":false,"is_dsd":false})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("missing field `album_artist_is_synthetic`"), std::string::npos);
  EXPECT_TRUE(decode_staged_tags(R"({"artists":[],"composers":[],"genres":[],"is_compilation":false,"is_dsd":false,)"
                                 R"("album_artist_is_synthetic":true,"extra":1})"));
  EXPECT_FALSE(decode_staged_tags(R"({"artists":null,"composers":[],"genres":[],"is_compilation":false,)"
                                  R"("is_dsd":false,"album_artist_is_synthetic":true})"));
}

TEST(FolderGate, WalkRegistryAndSnapshotsFollowTheirRules) {
  FolderGate gate;
  gate.register_walked_audio_file("/m/a/Track.FLAC");
  gate.register_walked_audio_file("/m/a/track.flac");
  gate.register_walked_audio_file("/m/a//track.flac");
  gate.register_walked_audio_file("/m/a/track.aac");
  gate.register_walked_audio_file("/m/a/noextension");
  // Paths that are not in normal form are filed under the folder they name.
  gate.register_walked_audio_file("/m/a/./track.flac");
  gate.register_walked_audio_file("/m/b/../a/Other.mp3");
  gate.register_walked_audio_file("/top.mp3");
  EXPECT_EQ(gate.walked_audio_files_in("/m/a"),
            std::vector<std::filesystem::path>({"/m/a/Track.FLAC", "/m/a/track.flac", "/m/a/Other.mp3"}));
  EXPECT_EQ(gate.walked_audio_files_in("/"), std::vector<std::filesystem::path>({"/top.mp3"}));

  TrackTags tags;
  tags.album_artist = "   ";
  gate.store_folder_tag_snapshot("/m/a/track.flac", tags);
  EXPECT_EQ(gate.folder_tag_snapshot_for("/m/a/track.flac")->album_artist, std::nullopt);
  tags.album_artist = "  Name ";
  gate.store_folder_tag_snapshot("/m/a/track.flac", tags);
  EXPECT_EQ(gate.folder_tag_snapshot_for("/m/a/track.flac")->album_artist, "Name");
  EXPECT_EQ(gate.folder_tag_snapshot_for("/m/a/track.flac")->album_title, "a");

  gate.reset_folder_consensus_cache();
  EXPECT_TRUE(gate.walked_audio_files_in("/m/a").empty());
  EXPECT_FALSE(gate.folder_tag_snapshot_for("/m/a/track.flac"));
}

// The drain's writer stores many results in one transaction: each folder still announces its
// sweep once, when its last open file is stored.
TEST_F(ReadTagsJob, ADrainedFolderAnnouncesItsSweepOnceAfterItsLastFile) {
  const std::int64_t other = add_folder_row((dir_.path() / "other").string());
  std::vector<std::int64_t> jobs;
  for (int i = 0; i < 12; ++i) {
    const bool first = i % 3 != 2;
    const auto path = dir_.path() / (first ? "music" : "other") / ("0" + std::to_string(i) + ".wav");
    testing::write_file(path, testing::wav_file({{"LIST", testing::info_list({{"IART", "Artist"}})}}, 17640));
    const std::int64_t folder = first ? folder_ : other;
    jobs.push_back(add_job("read_tags", folder, add_file_row(folder, path.string()), path.string()));
  }
  testing::EventRecorder events;
  jobs::parallel_drain::ParallelScanDrainOptions options;
  options.workers = 1;
  auto counts = jobs::parallel_drain::drain_read_tags_blocking(
      library(), jobs::parallel_drain::parallel_drain_folder_ids({folder_, other}), options, std::chrono::seconds(60),
      std::chrono::seconds(10));
  ASSERT_TRUE(counts.ok()) << counts.error().message;
  EXPECT_EQ(counts->first, 12u);
  for (const std::int64_t job : jobs) EXPECT_EQ(job_status(job), "complete");
  std::vector<std::string> announced;
  for (const auto& e : events.events()) {
    if (e.message == "folder materialize gate: pending read_tags reached zero — deferring to chunked sweep") {
      announced.push_back(e.field("folder_id"));
    }
  }
  std::sort(announced.begin(), announced.end());
  std::vector<std::string> expected{std::to_string(folder_), std::to_string(other)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(announced, expected);
}

}  // namespace
}  // namespace corvane::local::scanner::tags
