#include "covers/thumb_backfill.hpp"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/bytes.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "corvane-local/artwork/album_cover_rows.hpp"
#include "corvane-local/artwork/thumb_backfill_rows.hpp"
#include "corvane-local/db/library_meta_values.hpp"
#include "covers/backfill_walker.hpp"
#include "covers/cover_cache.hpp"
#include "covers/cover_catalog.hpp"
#include "covers/cover_download.hpp"
#include "covers/cover_serve.hpp"
#include "covers/thumb_cache.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/upkeep/stoppable_sleep.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::thumb_cache {
namespace {

namespace backfill_rows = local::thumb_backfill_rows;
namespace meta_values = local::library_meta_values;

using AlbumRow = backfill_rows::WalkAlbum;

bool usable(const std::string& bytes) { return !bytes.empty() && !cover_cache::is_poison_cover_bytes(bytes::as_bytes(bytes)); }

Result<std::int64_t> count_or_prefixed_error(Result<std::int64_t> count, std::string_view error_prefix) {
  if (!count) return Error(std::string(error_prefix) + count.error().message);
  return *count;
}

std::string cut_url(std::string_view url) {
  if (url.empty()) return "(none)";
  if (url.size() <= 48) return std::string(url);
  std::size_t end = 48;
  // Never cut inside a multi-byte character: back up to its lead byte.
  while (end > 0 && (static_cast<unsigned char>(url[end]) & 0xC0) == 0x80) --end;
  return std::string(url.substr(0, end));
}

void diagnostic(std::string_view message, const nlohmann::json& data) {
  diagnostic_log::process_log().log("info", "library", message, data);
}

void record_skip(BackfillStats& stats, std::int64_t album_id, BackfillSkipReason reason) {
  switch (reason) {
    case BackfillSkipReason::GridReadyThumbKey: ++stats.skipped_valid_thumb, ++stats.grid_ready_thumb_key; break;
    case BackfillSkipReason::GridReadyHashLookup: ++stats.skipped_valid_thumb, ++stats.grid_ready_hash_lookup; break;
    case BackfillSkipReason::NoSource: ++stats.skipped_no_source; break;
    case BackfillSkipReason::Breaker: ++stats.skipped_breaker; break;
  }
  CORVANE_LOG_DEBUG(kTarget, "[thumb_cache] thumb_backfill_skip album_id={} reason={}", album_id, skip_reason_text(reason));
}

void log_progress_if_due(const BackfillStats& stats, std::int64_t album_id, std::uint32_t& finished) {
  if (finished < 100) return;
  CORVANE_LOG_INFO(kTarget,
                   "[thumb_cache] backfill progress — generated={} skip_valid={} skip_no_source={} skip_breaker={} "
                   "failed={} from_folder={} from_embedded={} from_url={} purged={} pressure_yields={} last_album_id={}",
                   stats.generated, stats.skipped_valid_thumb, stats.skipped_no_source, stats.skipped_breaker,
                   stats.failed, stats.from_folder, stats.from_embedded, stats.from_url, stats.purged_covers,
                   stats.pressure_yields, album_id);
  diagnostic("thumb_backfill_progress", backfill_progress_json(stats, album_id));
  finished = 0;
}

void log_backfill_complete(const BackfillStats& stats, std::size_t walked) {
  CORVANE_LOG_INFO(kTarget,
                   "[thumb_cache] thumb_backfill_skip_summary grid_ready_thumb_key={} grid_ready_hash_lookup={} "
                   "no_source={} breaker={} failed={}",
                   stats.grid_ready_thumb_key, stats.grid_ready_hash_lookup, stats.skipped_no_source,
                   stats.skipped_breaker, stats.failed);
  const std::uint32_t skipped = stats.skipped_valid_thumb + stats.skipped_no_source + stats.skipped_breaker;
  CORVANE_LOG_INFO(kTarget,
                   "[thumb_cache] backfill complete — generated={} skipped={} (valid_thumb={} no_source={} breaker={}) "
                   "failed={} from_folder={} from_embedded={} from_url={} purged={} stub_thumbs_purged={} "
                   "pressure_yields={} ({} albums scanned)",
                   stats.generated, skipped, stats.skipped_valid_thumb, stats.skipped_no_source, stats.skipped_breaker,
                   stats.failed, stats.from_folder, stats.from_embedded, stats.from_url, stats.purged_covers,
                   stats.stub_thumbs_purged, stats.pressure_yields, walked);
  diagnostic("thumb_backfill_complete",
             nlohmann::json{{"albums_scanned", walked},
                            {"failed", stats.failed},
                            {"from_embedded", stats.from_embedded},
                            {"from_folder", stats.from_folder},
                            {"from_url", stats.from_url},
                            {"generated", stats.generated},
                            {"pressure_yields", stats.pressure_yields},
                            {"purged_covers", stats.purged_covers},
                            {"purged_stub_thumbs", stats.stub_thumbs_purged},
                            {"skipped", skipped},
                            {"skipped_breaker", stats.skipped_breaker},
                            {"skipped_grid_ready_hash_lookup", stats.grid_ready_hash_lookup},
                            {"skipped_grid_ready_thumb_key", stats.grid_ready_thumb_key},
                            {"skipped_no_source", stats.skipped_no_source},
                            {"skipped_valid_thumb", stats.skipped_valid_thumb},
                            {"thumb_files_on_disk", count_thumb_files()}});
  diagnostic("thumb_backfill_skip_summary", nlohmann::json{{"breaker", stats.skipped_breaker},
                                                           {"failed", stats.failed},
                                                           {"grid_ready_hash_lookup", stats.grid_ready_hash_lookup},
                                                           {"grid_ready_thumb_key", stats.grid_ready_thumb_key},
                                                           {"no_source", stats.skipped_no_source}});
}

Result<std::vector<AlbumRow>> read_walk_list(local_core_adapter::LocalCoreHandle& core) {
  auto db = cover_catalog::open_read(core);
  if (!db) return std::move(db).error();
  return backfill_rows::read_walk_albums(*db);
}

// Stores the key on the album; when it replaced another key, that one's file goes if unused.
Status store_album_key(local_core_adapter::LocalCoreHandle& core, std::int64_t album_id, const std::string& key) {
  auto db = cover_catalog::open_write(core);
  if (!db) return std::move(db).error();
  auto previous = local::album_cover_rows::read_album_thumb_key(*db, album_id);
  (void)backfill_rows::store_album_thumb_key(*db, album_id, key);
  db->close();
  if (previous && previous->has_value() && **previous && ***previous != key) {
    (void)remove_thumbnail_key_if_unreferenced(core, ***previous);
  }
  return {};
}

struct PassOutcome {
  std::uint64_t purge_ms = 0;
};

struct CorpusCounts {
  std::int64_t scope = 0;
  std::int64_t missing = 0;
};

Result<CorpusCounts> count_corpus(local_core_adapter::LocalCoreHandle& core) {
  auto db = cover_catalog::open_read(core);
  if (!db) return std::move(db).error();
  auto counted_scope =
      count_or_prefixed_error(backfill_rows::count_art_scope_albums(*db), "album count for corpus marker failed: ");
  if (!counted_scope) return std::move(counted_scope).error();
  auto counted_missing = count_or_prefixed_error(backfill_rows::count_missing_thumb_albums(*db),
                                                 "missing thumb count for corpus marker failed: ");
  if (!counted_missing) return std::move(counted_missing).error();
  return CorpusCounts{*counted_scope, *counted_missing};
}

// A corpus whose albums all have thumbnails and that matches the last completed pass is not walked.
bool corpus_already_done(const CorpusCounts& corpus) {
  const std::string fingerprint = corpus_done_fingerprint(corpus.scope, corpus.missing);
  if (corpus.missing != 0 || read_corpus_purge_marker() != fingerprint) return false;
  CORVANE_LOG_INFO(kTarget, "[thumb_cache] backfill skipped — corpus marker done fingerprint={} album_count={}", fingerprint,
                   corpus.scope);
  diagnostic("thumb_backfill_corpus_skip",
             nlohmann::json{{"album_count", corpus.scope}, {"fingerprint", fingerprint}, {"missing_thumb_albums", 0}});
  return true;
}

// Poisoned covers and stub thumbnails go before the walk; how long that took.
std::uint64_t purge_before_walk(local_core_adapter::LocalCoreHandle& core, BackfillStats& stats) {
  const auto purge_started = std::chrono::steady_clock::now();
  stats.purged_covers = cover_cache::purge_poison_entries();
  stats.stub_thumbs_purged = purge_invalid_thumb_files(core);
  const auto purge_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - purge_started).count());
  if (stats.stub_thumbs_purged > 0) {
    CORVANE_LOG_INFO(kTarget, "[thumb_cache] backfill purged {} invalid stub thumb file(s) before scan (purge_ms={})",
                     stats.stub_thumbs_purged, purge_ms);
  } else {
    CORVANE_LOG_INFO(kTarget, "[thumb_cache] corpus purge complete purge_ms={}", purge_ms);
  }
  return purge_ms;
}

struct ArtCounts {
  std::int64_t distinct = 0;
  std::int64_t url_only = 0;
};

Result<ArtCounts> count_art(local_core_adapter::LocalCoreHandle& core) {
  auto db = cover_catalog::open_read(core);
  if (!db) return std::move(db).error();
  auto counted = backfill_rows::count_distinct_album_artwork_hashes(*db);
  if (!counted) return Error("distinct artwork count query failed: " + counted.error().message);
  auto urls = backfill_rows::count_url_only_missing_thumb_albums(*db);
  if (!urls) return Error("url-only album count query failed: " + urls.error().message);
  return ArtCounts{*counted, *urls};
}

nlohmann::json backfill_start_json(const CorpusCounts& corpus, const ArtCounts& art, std::int64_t resume,
                                   std::uint64_t files) {
  return nlohmann::json{{"album_count", corpus.scope},
                        {"distinct_art_count", art.distinct},
                        {"missing_thumb_albums", corpus.missing},
                        {"resume_after_album_id", resume},
                        {"thumb_files_on_disk", files},
                        {"url_only_albums", art.url_only}};
}

void log_backfill_start(const CorpusCounts& corpus, const ArtCounts& art, std::int64_t resume) {
  const std::uint64_t files = count_thumb_files();
  diagnostic("thumb_backfill_start", backfill_start_json(corpus, art, resume, files));
  if (corpus.missing > 0) {
    CORVANE_LOG_INFO(kTarget,
                     "[thumb_cache] backfill starting — {} albums missing thumb keys ({} with art/URL, {} distinct hashes, "
                     "{} url-only harvest, {} thumb files on disk, resume_after={})",
                     corpus.missing, corpus.scope, art.distinct, art.url_only, files, resume);
  } else {
    CORVANE_LOG_INFO(kTarget,
                     "[thumb_cache] backfill — all {} album(s) have thumb keys in DB; verifying grid-ready thumbs on disk ({} thumb files)",
                     corpus.scope, files);
  }
}

// The album walk's running state: its counters, the last album finished and the streak of
// waits for write pressure.
struct BackfillWalk {
  local_core_adapter::LocalCoreHandle& core;
  BackfillStats& stats;
  std::int64_t last_finished = 0;
  std::uint32_t finished = 0;
  int consecutive = 0;

  void finish_album(std::int64_t id) {
    last_finished = id;
    ++finished;
    log_progress_if_due(stats, id, finished);
  }
};

// A grid-ready album needs no thumbnail; whether the album was one.
bool finish_grid_ready_album(BackfillWalk& walk, const AlbumRow& album) {
  const auto ready = album_thumb_grid_ready(walk.core, album.artwork_hash, album.stored_key);
  if (!ready) return false;
  record_skip(walk.stats, album.id, *ready);
  // Another album's key for the same cover is this album's key too: storing it ends the
  // album's "missing" state instead of leaving it for the placeholder sweep.
  if (*ready == BackfillSkipReason::GridReadyHashLookup) {
    if (auto key = lookup_thumb_key_for_artwork_hash(walk.core, album.artwork_hash)) {
      (void)store_album_key(walk.core, album.id, *key);
    }
  }
  walk.finish_album(album.id);
  if (album.id % 50 == 0) (void)write_backfill_checkpoint(walk.core, album.id);
  return true;
}

enum class PressureStep { Proceed, RetryAlbum, Paused };

// While a scan runs or writes are under pressure the walk waits and tries the album again;
// after kBreakerYields waits in a row it pauses at its checkpoint.
Result<PressureStep> yield_to_pressure(BackfillWalk& walk, const AlbumRow& album, std::size_t walked,
                                       BackfillListener& listener) {
  if (!listener.scan_active() && !listener.write_pressure_high()) {
    walk.consecutive = 0;
    return PressureStep::Proceed;
  }
  ++walk.consecutive;
  ++walk.stats.pressure_yields;
  if (walk.consecutive == 1 || walk.consecutive % 20 == 0) {
    CORVANE_LOG_INFO(kTarget, "[thumb_cache] backfill yielding to scan pressure album_id={} consecutive={}", album.id,
                     walk.consecutive);
    diagnostic("thumb_backfill_pressure_yield", backfill_progress_json(walk.stats, album.id));
  }
  if (walk.consecutive >= kBreakerYields) {
    record_skip(walk.stats, album.id, BackfillSkipReason::Breaker);
    if (auto saved = write_backfill_checkpoint(walk.core, walk.last_finished); !saved) return std::move(saved).error();
    CORVANE_LOG_INFO(kTarget, "[thumb_cache] backfill paused at checkpoint album_id={} (pressure bound {} yields)",
                     walk.last_finished, kBreakerYields);
    diagnostic("thumb_backfill_paused", backfill_progress_json(walk.stats, walk.last_finished));
    log_backfill_complete(walk.stats, walked);
    return PressureStep::Paused;
  }
  std::this_thread::sleep_for(listener.pacing().pressure_wait);
  return PressureStep::RetryAlbum;
}

// No cover could be found: on the last pass the album gets the placeholder for good.
void note_album_without_cover(BackfillWalk& walk, const AlbumRow& album, int pass) {
  CORVANE_LOG_WARN(kTarget, "[thumb_cache] backfill album_id={} — no recoverable cover (path={}, hash={}, source={}, url={})",
                   album.id, album.artwork_path, album.artwork_hash.substr(0, 16), album.artwork_source,
                   cut_url(album.cover_url));
  record_skip(walk.stats, album.id, BackfillSkipReason::NoSource);
  if (pass == kPasses) {
    if (auto marked = mark_album_art_placeholder_done(walk.core, album.id); !marked) {
      CORVANE_LOG_WARN(kTarget, "[thumb_cache] placeholder_done failed album_id={}: {}", album.id, marked.error().message);
    } else {
      CORVANE_LOG_INFO(kTarget, "[thumb_cache] art_completion placeholder_done album_id={} pass={}/{}", album.id, kPasses, kPasses);
    }
  }
  walk.finish_album(album.id);
}

// The album's cover found, saved and thumbnailed, and the thumbnail's key stored on the album.
void backfill_album_thumb(BackfillWalk& walk, sqlite::Database& walk_db, const AlbumRow& album, int pass,
                          BackfillListener& listener) {
  auto cover = resolve_backfill_cover_bytes(walk.core, walk_db, album.id, album.artwork_hash, album.artwork_path, album.cover_url,
                                            album.artwork_source, walk.stats);
  if (!cover) return note_album_without_cover(walk, album, pass);
  const auto saved = cover_cache::save_cover(bytes::as_bytes(*cover), mime_for_cover_cache(bytes::as_bytes(*cover)));
  const auto key = ensure_thumbnail(bytes::as_bytes(*cover));
  if (!key) {
    CORVANE_LOG_DEBUG(kTarget, "[thumb_cache] thumb_backfill_skip album_id={} reason=thumbnail_generate_failed cover_hash={}",
                      album.id, saved.value_or("none"));
    ++walk.stats.failed;
    walk.finish_album(album.id);
    return;
  }
  if (auto stored = store_album_key(walk.core, album.id, *key); !stored) {
    CORVANE_LOG_WARN(kTarget, "[thumb_cache] backfill album_id={} — DB update failed after thumbnail write", album.id);
    ++walk.stats.failed;
  } else {
    ++walk.stats.generated;
  }
  walk.finish_album(album.id);
  if (album.id % 50 == 0) (void)write_backfill_checkpoint(walk.core, album.id);
  std::this_thread::sleep_for(listener.pacing().album_pause);
}

// The walk over the albums after the checkpoint; it ends early when write pressure pauses it.
constexpr std::string_view kBackfillStopped = "backfill stopped";

Status walk_albums(local_core_adapter::LocalCoreHandle& core, BackfillStats& stats, std::int64_t resume, int pass, BackfillListener& listener,
                   const std::stop_token& stop) {
  auto walk = read_walk_list(core);
  if (!walk) return std::move(walk).error();
  auto walk_db = cover_catalog::open_read(core);
  if (!walk_db) return std::move(walk_db).error();
  BackfillWalk state{core, stats, resume};
  for (std::size_t i = 0; i < walk->size(); ++i) {
    if (stop.stop_requested()) return fail(std::string(kBackfillStopped));
    const AlbumRow& album = (*walk)[i];
    if (album.id <= resume) continue;
    if (finish_grid_ready_album(state, album)) continue;
    auto step = yield_to_pressure(state, album, walk->size(), listener);
    if (!step) return std::move(step).error();
    if (*step == PressureStep::Paused) return {};
    if (*step == PressureStep::RetryAlbum) {
      --i;
      continue;
    }
    backfill_album_thumb(state, *walk_db, album, pass, listener);
  }
  if (auto cleared = clear_backfill_checkpoint(core); !cleared) return std::move(cleared).error();
  log_backfill_complete(stats, walk->size());
  return {};
}

Result<PassOutcome> run_thumb_backfill_pass(local_core_adapter::LocalCoreHandle& core, int pass, BackfillListener& listener, const std::stop_token& stop) {
  const auto db_path = local_core_adapter::local_core_db_path();
  std::error_code exists_error;
  if (!std::filesystem::exists(db_path, exists_error)) {
    CORVANE_LOG_INFO(kTarget, "[thumb_cache] backfill skipped — local library database not found at {}", db_path.string());
    return PassOutcome{};
  }
  if (Status gate = local_library::commands::ensure_library_read_initialized(core); !gate) {
    return std::move(gate).error();
  }
  auto corpus = count_corpus(core);
  if (!corpus) return std::move(corpus).error();
  if (corpus_already_done(*corpus)) return PassOutcome{};
  BackfillStats stats;
  const std::uint64_t purge_ms = purge_before_walk(core, stats);
  auto checkpoint = read_backfill_checkpoint(core);
  if (!checkpoint) return std::move(checkpoint).error();
  const std::int64_t resume = checkpoint->value_or(0);
  auto art = count_art(core);
  if (!art) return std::move(art).error();
  if (corpus->scope == 0) {
    CORVANE_LOG_INFO(kTarget, "[thumb_cache] backfill skipped — no albums with artwork or enrichment URLs");
    (void)write_corpus_purge_marker(corpus_done_fingerprint(0, 0));
    return PassOutcome{purge_ms};
  }
  log_backfill_start(*corpus, *art, resume);
  if (auto walked = walk_albums(core, stats, resume, pass, listener, stop); !walked) return std::move(walked).error();
  return PassOutcome{purge_ms};
}

void mark_remaining_art_placeholder_done(local_core_adapter::LocalCoreHandle& core) {
  auto sweep = [&]() -> Result<std::uint32_t> {
    std::vector<std::int64_t> ids;
    {
      auto db = cover_catalog::open_write(core);
      if (!db) return std::move(db).error();
      auto listed = backfill_rows::list_missing_thumb_album_ids(*db);
      if (!listed) return std::move(listed).error();
      ids = std::move(*listed);
    }
    std::uint32_t marked = 0;
    for (const auto id : ids) {
      if (auto done = mark_album_art_placeholder_done(core, id); !done) return std::move(done).error();
      ++marked;
    }
    return marked;
  };
  auto marked = sweep();
  if (!marked) {
    CORVANE_LOG_WARN(kTarget, "[thumb_cache] art_completion placeholder sweep failed: {}", marked.error().message);
  } else if (*marked > 0) {
    CORVANE_LOG_INFO(kTarget, "[thumb_cache] art_completion marked {} remaining album(s) placeholder_done", *marked);
  }
}

void write_completion_record(local_core_adapter::LocalCoreHandle& core) {
  auto db = cover_catalog::open_write(core);
  if (!db) return;
  auto scope = count_art_scope_albums(*db);
  auto terminal = count_art_terminal_albums(*db);
  if (!scope || !terminal) return;
  CORVANE_LOG_INFO(kTarget, "[thumb_cache] art_completion terminal {}/{}", *terminal, *scope);
  diagnostic("art_completion_terminal",
             nlohmann::json{{"complete", *terminal == *scope}, {"terminal", *terminal}, {"total", *scope}});
  if (*terminal != *scope) return;
  std::string settled_at = time::rfc3339_utc_millis(std::chrono::system_clock::now());
  if (settled_at.ends_with("Z")) settled_at = settled_at.substr(0, settled_at.size() - 1) + "+00:00";
  nlohmann::ordered_json record;
  record["art_scope_total"] = *scope;
  record["terminal_count"] = *scope;
  record["settled_at"] = settled_at;
  (void)meta_values::upsert_value(*db, kSettledKey, record.dump());
}

void write_marker_if_complete(local_core_adapter::LocalCoreHandle& core) {
  auto db = cover_catalog::open_read(core);
  if (!db) return;
  auto scope = count_art_scope_albums(*db);
  auto missing = count_missing_art_albums(*db);
  if (!scope || !missing || *missing != 0) return;
  const std::string fingerprint = corpus_done_fingerprint(*scope, 0);
  (void)write_corpus_purge_marker(fingerprint);
  CORVANE_LOG_INFO(kTarget,
                   "[thumb_cache] corpus marker written fingerprint={} missing_after={} (next boot skips walk when unchanged)",
                   fingerprint, 0);
}

}  // namespace

std::string_view skip_reason_text(BackfillSkipReason reason) {
  switch (reason) {
    case BackfillSkipReason::GridReadyThumbKey: return "grid_ready_thumb_key";
    case BackfillSkipReason::GridReadyHashLookup: return "grid_ready_hash_lookup";
    case BackfillSkipReason::NoSource: return "no_source";
    case BackfillSkipReason::Breaker: return "breaker";
  }
  return "no_source";
}

bool backfill_in_flight(BackfillWalker& walker) { return walker.in_flight(); }

void spawn_thumb_backfill_background(local_core_adapter::LocalCoreHandle& core, std::shared_ptr<BackfillListener> listener) {
  BackfillWalker& walker = core.backfill_walker;
  if (!listener->quiet_open_finished_after_work()) {
    CORVANE_LOG_INFO(kTarget, "[thumb_cache] backfill skipped — quiet-open contract (post-scan/refresh only)");
    return;
  }
  if (!walker.try_claim()) {
    CORVANE_LOG_DEBUG(kTarget, "[thumb_cache] backfill spawn skipped — pass already in flight");
    return;
  }
  if (auto db = cover_catalog::open_read(core)) {
    if (auto settled = art_completion_corpus_settled(*db); settled && *settled) {
      walker.release();
      CORVANE_LOG_DEBUG(kTarget, "[thumb_cache] backfill spawn skipped — art completion already settled");
      return;
    }
  }
  auto started = walker.start([&core, &walker, listener = std::move(listener)](std::stop_token stop) {
    listener->wait_until_idle_after_first_paint();
    const auto noted = std::chrono::steady_clock::now();
    if (local_library::sleep_unless_stopped(stop, listener->pacing().start_delay)) {
      std::uint64_t purge_ms = 0;
      try {
        auto ran = run_thumb_backfill(core, *listener, stop);
        if (ran) {
          purge_ms = *ran;
        } else if (!stop.stop_requested()) {  // a walk stopped by its owner's end says nothing
          CORVANE_LOG_WARN(kTarget, "[thumb_cache] backfill failed: {}", ran.error().message);
        }
      } catch (const std::exception& error) {
        CORVANE_LOG_WARN(kTarget, "[thumb_cache] backfill task join failed: {}", error.what());
      }
      listener->record_walk_durations(
          purge_ms, static_cast<std::uint64_t>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - noted).count()));
    }
    walker.release();
  });
  if (!started) {
    walker.release();
    CORVANE_LOG_WARN(kTarget, "[thumb_cache] backfill not started: {}", started.error().message);
  }
}

Result<std::uint64_t> run_thumb_backfill(local_core_adapter::LocalCoreHandle& core, BackfillListener& listener, std::stop_token stop) {
  const BackfillPacing pacing = listener.pacing();
  const auto db_path = local_core_adapter::local_core_db_path();
  std::error_code exists_error;
  if (!std::filesystem::exists(db_path, exists_error)) {
    CORVANE_LOG_INFO(kTarget, "[thumb_cache] backfill skipped — local library database not found at {}", db_path.string());
    return std::uint64_t{0};
  }
  {
    auto db = cover_catalog::open_read(core);
    if (!db) return std::move(db).error();
    auto settled = art_completion_corpus_settled(*db);
    if (!settled) return std::move(settled).error();
    if (*settled) {
      CORVANE_LOG_DEBUG(kTarget, "[thumb_cache] art_completion settled — skipping backfill until next ingest");
      return std::uint64_t{0};
    }
  }
  std::uint64_t purge_ms = 0;
  for (int pass = 1; pass <= kPasses; ++pass) {
    CORVANE_LOG_INFO(kTarget, "[thumb_cache] art_completion pass {}/{} starting", pass, kPasses);
    (void)clear_backfill_checkpoint(core);
    auto outcome = run_thumb_backfill_pass(core, pass, listener, stop);
    if (!outcome) return std::move(outcome).error();
    purge_ms = outcome->purge_ms;
    auto db = cover_catalog::open_read(core);
    if (!db) return std::move(db).error();
    auto missing = count_missing_art_albums(*db);
    if (!missing) return std::move(missing).error();
    if (*missing == 0 || pass == kPasses) break;
    const int pause = 1 << pass;
    CORVANE_LOG_INFO(kTarget, "[thumb_cache] art_completion pass {}/{} complete — backoff {}s before retry", pass, kPasses, pause);
    if (!local_library::sleep_unless_stopped(stop, pacing.pass_pause_unit * pause)) {
      return fail(std::string(kBackfillStopped));
    }
  }
  mark_remaining_art_placeholder_done(core);
  write_completion_record(core);
  write_marker_if_complete(core);
  return purge_ms;
}

void note_catalog_ingest_for_art(local_core_adapter::LocalCoreHandle& core, std::uint32_t changed_files) {
  if (changed_files == 0) return;
  auto db = cover_catalog::open_write(core);
  if (!db) return;
  auto deleted = meta_values::delete_value(*db, kSettledKey);
  if (!deleted) {
    CORVANE_LOG_WARN(kTarget, "[thumb_cache] art_completion settle invalidate failed: {}",
                     "art completion settled clear failed: " + deleted.error().message);
    return;
  }
  CORVANE_LOG_INFO(kTarget, "[thumb_cache] art_completion settle invalidated — {} file(s) changed", changed_files);
}

Result<std::int64_t> count_art_scope_albums(sqlite::Database& db) {
  return count_or_prefixed_error(backfill_rows::count_art_scope_albums(db), "art scope album count failed: ");
}

Result<std::int64_t> count_missing_art_albums(sqlite::Database& db) {
  return count_or_prefixed_error(backfill_rows::count_missing_thumb_albums(db), "missing art album count failed: ");
}

Result<std::int64_t> count_art_terminal_albums(sqlite::Database& db) {
  return count_or_prefixed_error(backfill_rows::count_terminal_thumb_albums(db), "art terminal album count failed: ");
}

Result<std::optional<ArtCompletionSettled>> read_art_completion_settled(sqlite::Database& db) {
  auto value = meta_values::read_value(db, kSettledKey);
  if (!value) return Error("art completion settled read failed: " + value.error().message);
  if (!value->has_value()) return std::optional<ArtCompletionSettled>();
  auto parsed = json::parse_strict(**value);
  if (!parsed) return Error("art completion settled JSON invalid: " + parsed.error().message);
  ArtCompletionSettled record;
  try {
    if (parsed->is_array() && parsed->size() == 3) {
      record = {(*parsed)[0].get<std::int64_t>(), (*parsed)[1].get<std::int64_t>(), (*parsed)[2].get<std::string>()};
    } else {
      record = {parsed->at("art_scope_total").get<std::int64_t>(), parsed->at("terminal_count").get<std::int64_t>(),
                parsed->at("settled_at").get<std::string>()};
    }
  } catch (const nlohmann::json::exception& error) {
    return Error(std::string("art completion settled JSON invalid: ") + error.what());
  }
  return std::optional<ArtCompletionSettled>(std::move(record));
}

Result<bool> art_completion_corpus_settled(sqlite::Database& db) {
  auto missing = count_missing_art_albums(db);
  if (!missing) return std::move(missing).error();
  if (*missing > 0) return false;
  auto scope = count_art_scope_albums(db);
  if (!scope) return std::move(scope).error();
  auto terminal = count_art_terminal_albums(db);
  if (!terminal) return std::move(terminal).error();
  if (*scope != *terminal) return false;
  auto record = read_art_completion_settled(db);
  if (!record) {
    // A record that cannot be read says nothing: the walk runs and writes a good one, instead
    // of every run ending here until the next scan.
    CORVANE_LOG_WARN(kTarget, "[thumb_cache] {} — treating art completion as unsettled", record.error().message);
    return false;
  }
  if (!record->has_value()) return false;
  return (*record)->art_scope_total == *scope && (*record)->terminal_count == *scope;
}

Result<std::optional<std::int64_t>> read_backfill_checkpoint(local_core_adapter::LocalCoreHandle& core) {
  auto db = cover_catalog::open_read(core);
  if (!db) return std::move(db).error();
  auto value = meta_values::read_value(*db, kCheckpointKey);
  if (!value) return Error("thumb backfill checkpoint read failed: " + value.error().message);
  if (!value->has_value()) return std::optional<std::int64_t>();
  const std::string& text = **value;
  std::size_t at = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (at == text.size()) return std::optional<std::int64_t>();
  for (std::size_t i = at; i < text.size(); ++i) {
    if (!ascii::is_digit(text[i])) return std::optional<std::int64_t>();
  }
  try {
    return std::optional<std::int64_t>(std::stoll(text));
  } catch (const std::exception&) {
    return std::optional<std::int64_t>();
  }
}

Status write_backfill_checkpoint(local_core_adapter::LocalCoreHandle& core, std::int64_t album_id) {
  auto db = cover_catalog::open_write(core);
  if (!db) return std::move(db).error();
  if (auto written = meta_values::upsert_value(*db, kCheckpointKey, std::to_string(album_id)); !written) {
    return Error("thumb backfill checkpoint write failed: " + written.error().message);
  }
  return {};
}

Status clear_backfill_checkpoint(local_core_adapter::LocalCoreHandle& core) {
  auto db = cover_catalog::open_write(core);
  if (!db) return std::move(db).error();
  if (auto deleted = meta_values::delete_value(*db, kCheckpointKey); !deleted) {
    return Error("thumb backfill checkpoint clear failed: " + deleted.error().message);
  }
  return {};
}

std::filesystem::path corpus_purge_marker_path() { return thumbs_dir() / std::string(kCorpusMarkerName); }

std::optional<std::string> read_corpus_purge_marker() {
  auto text = fs::read_file(corpus_purge_marker_path(), 4096);
  if (!text) return std::nullopt;
  const std::string_view trimmed = ascii::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Status write_corpus_purge_marker(std::string_view fingerprint) {
  (void)fs::create_private_dirs(thumbs_dir());
  return fs::write_file_atomic(corpus_purge_marker_path(), fingerprint);
}

std::string corpus_done_fingerprint(std::int64_t scope, std::int64_t missing) { return fmt::format("v2:{}:{}", scope, missing); }

std::optional<BackfillSkipReason> album_thumb_grid_ready(local_core_adapter::LocalCoreHandle& core, std::string_view artwork_hash,
                                                         const std::optional<std::string>& stored_key) {
  if (stored_key && !ascii::trim(*stored_key).empty()) {
    if (*stored_key == kPlaceholderKey || thumb_key_is_grid_ready(*stored_key)) return BackfillSkipReason::GridReadyThumbKey;
    invalidate_invalid_thumb_key(core, *stored_key);
  }
  if (!cover_cache::is_lower_hex_hash(artwork_hash) || cover_cache::is_poison_cover_hash(artwork_hash)) return std::nullopt;
  auto key = lookup_thumb_key_for_artwork_hash(core, artwork_hash);
  if (!key) return std::nullopt;
  if (thumb_key_is_grid_ready(*key)) return BackfillSkipReason::GridReadyHashLookup;
  invalidate_invalid_thumb_key(core, *key);
  return std::nullopt;
}

std::optional<std::string_view> backfill_download_url(std::string_view cover_url) {
  const std::string_view url = ascii::trim(cover_url);
  if (url.starts_with("http://") || url.starts_with("https://")) return url;
  return std::nullopt;
}

std::optional<std::string> resolve_backfill_cover_bytes(local_core_adapter::LocalCoreHandle& core, sqlite::Database& db, std::int64_t album_id,
                                                        std::string_view artwork_hash, std::string_view artwork_path,
                                                        std::string_view cover_url, std::string_view artwork_source,
                                                        BackfillStats& stats) {
  const std::string hash = ascii::lower(ascii::trim(artwork_hash));
  if (cover_cache::is_lower_hex_hash(hash) && !cover_cache::is_poison_cover_hash(hash)) {
    if (auto full = cover_serve::load_full_cover_bytes(core, hash); full && usable(full->bytes)) return std::move(full->bytes);
  }
  if (!ascii::is_blank(artwork_path)) {
    if (auto bytes = fs::read_file(std::filesystem::path(std::string(ascii::trim(artwork_path)))); bytes && usable(*bytes)) {
      return std::move(*bytes);
    }
  }
  auto track = backfill_rows::first_track_path_of_album(db, album_id);
  if (track && track->has_value()) {
    const std::filesystem::path path(**track);
    const std::string_view source = ascii::trim(artwork_source);
    const auto folder = [&]() -> std::optional<std::string> {
      auto bytes = cover_serve::recover_folder_cover_bytes(path.parent_path());
      if (bytes) ++stats.from_folder;
      return bytes;
    };
    const auto embedded = [&]() -> std::optional<std::string> {
      auto bytes = cover_serve::recover_embedded_cover_bytes(path);
      if (bytes) ++stats.from_embedded;
      return bytes;
    };
    if (source == "folder") {
      if (auto bytes = folder()) return bytes;
    } else if (source == "embedded") {
      if (auto bytes = embedded()) return bytes;
      CORVANE_LOG_DEBUG(kTarget, "[thumb_cache] embedded recovery found no usable picture album_id={} path={}", album_id, path.string());
    } else {
      if (auto bytes = folder()) return bytes;
      if (auto bytes = embedded()) return bytes;
    }
  }
  if (const auto url = backfill_download_url(cover_url)) {
    auto downloaded = cover_download::download_cover_image_blocking(*url);
    if (!downloaded) {
      CORVANE_LOG_DEBUG(kTarget, "[thumb_cache] backfill URL fetch failed url={}: {}", *url, downloaded.error().message);
      return std::nullopt;
    }
    if (usable(downloaded->bytes)) {
      ++stats.from_url;
      return std::move(downloaded->bytes);
    }
  }
  return std::nullopt;
}

Status mark_album_art_placeholder_done(local_core_adapter::LocalCoreHandle& core, std::int64_t album_id) {
  auto db = cover_catalog::open_write(core);
  if (!db) return std::move(db).error();
  auto ran = backfill_rows::mark_missing_thumb_placeholder(*db, album_id, kPlaceholderKey);
  if (!ran) return Error(fmt::format("placeholder_done update failed for album {}: {}", album_id, ran.error().message));
  return {};
}

nlohmann::json backfill_progress_json(const BackfillStats& stats, std::int64_t album_id) {
  return nlohmann::json{{"failed", stats.failed},
                        {"from_embedded", stats.from_embedded},
                        {"from_folder", stats.from_folder},
                        {"from_url", stats.from_url},
                        {"generated", stats.generated},
                        {"last_album_id", album_id},
                        {"pressure_yields", stats.pressure_yields},
                        {"purged_covers", stats.purged_covers},
                        {"skipped_breaker", stats.skipped_breaker},
                        {"skipped_no_source", stats.skipped_no_source},
                        {"skipped_valid_thumb", stats.skipped_valid_thumb}};
}

}  // namespace corvane::thumb_cache
