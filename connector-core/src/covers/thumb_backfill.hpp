#pragma once
// The background walk that gives every album with a cover a grid-ready thumbnail after the
// catalogue changed: up to three passes with growing pauses, a placeholder key for covers not
// found, the art-completion record that lets later starts skip the walk until new files come
// in, a corpus marker, and yielding to scans and catalogue write pressure.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::thumb_cache {

class BackfillWalker;

inline constexpr std::string_view kCheckpointKey = "thumb_backfill_checkpoint_v1";
inline constexpr std::string_view kSettledKey = "art_completion_settled_v1";
inline constexpr std::string_view kCorpusMarkerName = "thumb_corpus_purge.marker";
inline constexpr int kPasses = 3;
inline constexpr int kBreakerYields = 80;

struct BackfillStats {
  std::uint32_t generated = 0;
  std::uint32_t skipped_valid_thumb = 0;
  std::uint32_t grid_ready_thumb_key = 0;
  std::uint32_t grid_ready_hash_lookup = 0;
  std::uint32_t skipped_no_source = 0;
  std::uint32_t skipped_breaker = 0;
  std::uint32_t failed = 0;
  std::uint32_t pressure_yields = 0;
  std::uint32_t from_folder = 0;
  std::uint32_t from_embedded = 0;
  std::uint32_t from_url = 0;
  std::uint32_t purged_covers = 0;
  std::uint32_t stub_thumbs_purged = 0;
};

enum class BackfillSkipReason { GridReadyThumbKey, GridReadyHashLookup, NoSource, Breaker };
std::string_view skip_reason_text(BackfillSkipReason reason);

struct ArtCompletionSettled {
  std::int64_t art_scope_total = 0;
  std::int64_t terminal_count = 0;
  std::string settled_at;
};

struct BackfillPacing {
  std::chrono::milliseconds start_delay{0};
  std::chrono::milliseconds pressure_wait{250};
  std::chrono::milliseconds pass_pause_unit{1000};  // pauses are 2 and 4 of these
  std::chrono::milliseconds album_pause{5};
};

// What the backfill asks of the rest of the program, and how it paces itself.
// Thread contract: called on the backfill's own thread, and quiet_open_finished_after_work also
// on the thread that asks for a backfill; each answers at once except
// wait_until_idle_after_first_paint, which blocks until the first window is idle.
class BackfillListener {
 public:
  virtual ~BackfillListener() = default;
  virtual bool scan_active() = 0;                     // a library scan runs
  virtual bool write_pressure_high() = 0;             // the catalogue writer is busy
  virtual bool quiet_open_finished_after_work() = 0;  // a scan or quiet open did work
  virtual void wait_until_idle_after_first_paint() = 0;
  virtual BackfillPacing pacing() = 0;
  // A background walk's start-up milestones: its purge (0 after a failure) and the whole
  // walk from the first-paint gate on.
  virtual void record_walk_durations(std::uint64_t /*purge_ms*/, std::uint64_t /*backfill_ms*/) {}
};

// The quiet answers: no scan, no pressure, work was done, nothing to wait for.
class NoBackfillListener : public BackfillListener {
 public:
  explicit NoBackfillListener(BackfillPacing pacing = {}) : pacing_(pacing) {}
  bool scan_active() override { return false; }
  bool write_pressure_high() override { return false; }
  bool quiet_open_finished_after_work() override { return true; }
  void wait_until_idle_after_first_paint() override {}
  BackfillPacing pacing() override { return pacing_; }

 private:
  BackfillPacing pacing_;
};

bool backfill_in_flight(BackfillWalker& walker);
// The walk runs on the thread of the handle's backfill walker, which holds `listener` until it
// ends; it reads the catalogue of `core` behind its read gate and writes behind its write gate.
void spawn_thumb_backfill_background(local_core_adapter::LocalCoreHandle& core, std::shared_ptr<BackfillListener> listener);
// Up to kPasses passes; a `stop` asked between albums or in a pause ends it with an error and
// nothing marked done.
Result<std::uint64_t> run_thumb_backfill(local_core_adapter::LocalCoreHandle& core, BackfillListener& listener,
                                         std::stop_token stop = {});
void note_catalog_ingest_for_art(local_core_adapter::LocalCoreHandle& core, std::uint32_t changed_files);

Result<bool> art_completion_corpus_settled(sqlite::Database& db);
Result<std::int64_t> count_art_scope_albums(sqlite::Database& db);
Result<std::int64_t> count_missing_art_albums(sqlite::Database& db);
Result<std::int64_t> count_art_terminal_albums(sqlite::Database& db);
Result<std::optional<ArtCompletionSettled>> read_art_completion_settled(sqlite::Database& db);

Result<std::optional<std::int64_t>> read_backfill_checkpoint(local_core_adapter::LocalCoreHandle& core);
Status write_backfill_checkpoint(local_core_adapter::LocalCoreHandle& core, std::int64_t album_id);
Status clear_backfill_checkpoint(local_core_adapter::LocalCoreHandle& core);

std::filesystem::path corpus_purge_marker_path();
std::optional<std::string> read_corpus_purge_marker();
Status write_corpus_purge_marker(std::string_view fingerprint);
std::string corpus_done_fingerprint(std::int64_t scope, std::int64_t missing);

std::optional<BackfillSkipReason> album_thumb_grid_ready(local_core_adapter::LocalCoreHandle& core,
                                                         std::string_view artwork_hash,
                                                         const std::optional<std::string>& stored_key);
// The address an album's cover URL is downloaded from, last of the cover's sources: the URL
// trimmed of white space, when it then begins with the lower-case http or https prefix.
std::optional<std::string_view> backfill_download_url(std::string_view cover_url);
std::optional<std::string> resolve_backfill_cover_bytes(local_core_adapter::LocalCoreHandle& core, sqlite::Database& db,
                                                        std::int64_t album_id,
                                                        std::string_view artwork_hash, std::string_view artwork_path,
                                                        std::string_view cover_url, std::string_view artwork_source,
                                                        BackfillStats& stats);
Status mark_album_art_placeholder_done(local_core_adapter::LocalCoreHandle& core, std::int64_t album_id);
nlohmann::json backfill_progress_json(const BackfillStats& stats, std::int64_t album_id);

}  // namespace corvane::thumb_cache
