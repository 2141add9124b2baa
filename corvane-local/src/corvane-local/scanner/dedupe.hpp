#pragma once
// Rows of the catalogue that stand for one thing twice: `files` rows of one path key, albums of
// one identity key, albums that mix PCM and DSD tracks, and the start-up re-keying of albums
// whose keys were computed wrongly by older builds. The re-keying and the merge of same-key
// albums commit in bounded batches of their own; elsewhere every statement commits on its own
// (or inside the caller's transaction). Either way a run that stops part way keeps what it
// committed and the next run picks up from the catalogue.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace corvane::sqlite {
class Database;
}

namespace corvane::local {
class LocalLibrary;
}

namespace corvane::local::scanner::dedupe {

// ---- duplicate files ----

struct TrackMerge {
  std::int64_t duplicate_track_id = 0;
  std::int64_t keeper_track_id = 0;
  bool operator==(const TrackMerge&) const = default;
};

struct AlbumTrackCountDelta {
  std::int64_t album_id = 0;
  std::string title;
  std::uint32_t tracks_before = 0;
  std::uint32_t tracks_after = 0;
};

struct DedupeRepairReport {
  std::vector<AlbumTrackCountDelta> album_count_deltas;
  std::vector<TrackMerge> track_merges;
  std::uint32_t files_removed = 0;
  std::uint32_t albums_recounted = 0;
};

inline constexpr std::string_view kUniquePathKeyIndex = "idx_files_path_key_unique";

Result<DedupeRepairReport> repair_duplicate_files(const LocalLibrary& library);
Status backfill_path_keys(sqlite::Database& db);
Result<std::vector<std::vector<std::int64_t>>> find_duplicate_file_groups(sqlite::Database& db);
// Splits a GROUP_CONCAT list; pieces that are not decimal integers are dropped.
std::vector<std::int64_t> parse_id_list(std::string_view joined);
Status ensure_unique_path_key_index(sqlite::Database& db);

Result<std::int64_t> file_score(sqlite::Database& db, std::int64_t file_id);
// Highest score wins; equal scores go to the smaller id.
Result<std::int64_t> pick_keeper_file(sqlite::Database& db, const std::vector<std::int64_t>& file_ids);
// Folds the duplicate file row into the keeper and deletes it; answers the album of the
// duplicate's track when a track merge happened.
Result<std::optional<std::int64_t>> collapse_duplicate_file_row(sqlite::Database& db,
                                                                std::int64_t duplicate_file_id,
                                                                std::int64_t keeper_file_id,
                                                                std::string_view now);
Status merge_track_into_keeper(sqlite::Database& db, std::int64_t duplicate_track_id,
                               std::int64_t keeper_track_id, std::string_view now);
Result<std::optional<std::int64_t>> track_id_for_file(sqlite::Database& db, std::int64_t file_id);
Result<std::optional<std::int64_t>> album_id_for_track(sqlite::Database& db, std::int64_t track_id);
Result<std::uint32_t> present_track_count(const LocalLibrary& library, std::int64_t album_id);
Status recompute_album_track_count(const LocalLibrary& library, std::int64_t album_id,
                                   std::string_view now);
std::string album_title(const LocalLibrary& library, std::int64_t album_id);

// ---- duplicate albums and mixed PCM/DSD albums ----

struct MixedMediaAlbumRow {
  std::int64_t id = 0;
  std::string title;
  std::optional<std::int64_t> album_artist_id;
  std::optional<std::int64_t> artwork_id;
  std::optional<std::string> cover_art_thumb_hash;
};

struct AlbumDedupeRepairReport {
  // (stable id of a merged-away album, stable id of its keeper)
  std::vector<std::pair<std::string, std::string>> stable_id_repoints;
  std::uint32_t albums_merged = 0;
  std::uint32_t rows_rekeyed = 0;
  // A stop ended the run early; what the report counts was committed, the rest is left to the
  // next run.
  bool stopped = false;
};

Result<AlbumDedupeRepairReport> repair_duplicate_albums(const LocalLibrary& library);
Result<bool> split_mixed_media_album(sqlite::Database& db, std::int64_t album_id,
                                     std::string_view now);
Result<std::vector<std::int64_t>> find_mixed_media_album_ids(sqlite::Database& db);
Result<std::int64_t> album_score(sqlite::Database& db, std::int64_t album_id);
// Moves the album's tracks that the user did not edit, its album-artist links and (when the
// keeper has none) its artwork to the keeper. The folded album itself stays for the caller.
Status merge_album_into_keeper(sqlite::Database& db, std::int64_t album_id, std::int64_t keeper_id,
                               std::string_view now);
Result<std::optional<std::string>> stable_id_for_album_row(sqlite::Database& db,
                                                           std::int64_t album_id);
Status delete_album_stable_id(sqlite::Database& db, std::int64_t album_id);
Result<std::int64_t> count_present_tracks(sqlite::Database& db);

// ---- start-up album identity repair ----

struct AlbumIdentityBackfillRow {
  std::int64_t album_id = 0;
  std::string title;
  std::optional<std::int64_t> album_artist_id;
  std::optional<std::int64_t> max_present_disc;
};

enum class StartupRekeyMode { WindowsPoisonRekey, WindowsHeuristicFullBackfill, NoWork };
std::string_view startup_rekey_mode_name(StartupRekeyMode mode);

struct StartupAlbumIdentityRepairPlan {
  StartupRekeyMode mode = StartupRekeyMode::NoWork;
  std::uint32_t rows_to_check = 0;
};

struct IdentityGroupMergeOutcome {
  std::uint32_t albums_merged = 0;
  std::vector<std::pair<std::string, std::string>> stable_id_repoints;
  bool stopped = false;
};

// rows_done, rows_total, albums_merged
using RekeyProgress = std::function<void(std::uint32_t, std::uint32_t, std::uint32_t)>;

inline constexpr std::string_view kLegacyAlbumIdentityUniqueIndex = "idx_albums_identity_key_unique";

Result<StartupAlbumIdentityRepairPlan> plan_startup_album_identity_repair(
    const LocalLibrary& library);
// `stop` is seen between batches and between rows: a batch a stop interrupts is rolled back,
// and the report says `stopped`.
Result<AlbumDedupeRepairReport> run_startup_album_identity_repair(const LocalLibrary& library,
                                                                  std::uint32_t rows_total,
                                                                  bool heuristic,
                                                                  const RekeyProgress& progress,
                                                                  const std::stop_token& stop = {});
// Applies the backfill rows on the write connection, some hundreds to a transaction (fewer while
// the user works in the web view); a batch that fails is left as it was and the error answered.
// `report_row` (may be empty) gets each row's position once its batch is committed. Answers the
// number of rows whose key changed; on a stop, those of the batches committed before it.
Result<std::uint32_t> rekey_rows_in_batches(const LocalLibrary& library,
                                            const std::vector<AlbumIdentityBackfillRow>& rows,
                                            std::string_view now,
                                            const std::function<void(std::uint32_t)>& report_row,
                                            const std::stop_token& stop = {});
Status refresh_album_media_class_identity_keys(sqlite::Database& db, std::string_view now);
Result<std::uint32_t> refresh_album_media_class_identity_keys_chunked_with_progress(
    const LocalLibrary& library, std::string_view now, std::uint32_t rows_total,
    const RekeyProgress& progress, const std::stop_token& stop = {});
Result<bool> windows_one_album_per_track_heuristic(sqlite::Database& db);
// On a stop, the rows read so far.
Result<std::vector<AlbumIdentityBackfillRow>> query_album_identity_backfill_rows(sqlite::Database& db,
                                                                                const std::stop_token& stop = {});
Result<std::vector<AlbumIdentityBackfillRow>> query_windows_full_path_album_backfill_rows(
    sqlite::Database& db, const std::stop_token& stop = {});
Result<bool> apply_album_identity_backfill_row(sqlite::Database& db, std::int64_t album_id,
                                               std::string_view title,
                                               std::optional<std::int64_t> album_artist_id,
                                               std::optional<std::int64_t> max_present_disc,
                                               std::string_view now);
// The same as `apply_album_identity_backfill_row` for each row in order, with the inputs of all
// of them read in two queries and only the keys and years that change written. Answers how many
// keys changed; fails with "stopped" when `stop` is seen between rows.
Result<std::uint32_t> apply_album_identity_backfill_rows(sqlite::Database& db,
                                                        std::span<const AlbumIdentityBackfillRow> rows,
                                                        std::string_view now, const std::stop_token& stop = {});
Status drop_album_identity_unique_index(sqlite::Database& db);
// `stop` is seen before each group: the groups merged by then are committed and the outcome
// says `stopped`.
Result<IdentityGroupMergeOutcome> merge_duplicate_identity_groups(sqlite::Database& db,
                                                                  std::string_view now,
                                                                  const std::stop_token& stop = {});
Status recompute_album_track_count_direct(sqlite::Database& db, std::int64_t album_id,
                                          std::string_view now);
void log_startup_rekey_progress(std::uint32_t rows_done, std::uint32_t rows_total,
                                std::uint32_t albums_merged, const RekeyProgress& progress);

}  // namespace corvane::local::scanner::dedupe
