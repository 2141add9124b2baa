#include "corvane-local/scanner/tags/sweeps.hpp"

#include <malloc.h>

#include <algorithm>
#include <future>
#include <limits>
#include <thread>
#include <unordered_set>

#include "common/tracing.hpp"
#include "corvane-local/db/sql_util.hpp"
#include "corvane-local/error.hpp"
#include "corvane-local/io.hpp"
#include "corvane-local/scanner/session.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/scan_skips/scan_skips.hpp"
#include "corvane-local/scanner/tags/album_rows.hpp"
#include "corvane-local/scanner/tags/first_fill.hpp"
#include "corvane-local/scanner/tags/materialize.hpp"
#include "corvane-local/scanner/tags/normalize.hpp"
#include "corvane-local/scanner/tags/staged.hpp"
#include "corvane-local/scanner/compilations.hpp"
#include "corvane-local/identity/identity.hpp"

namespace corvane::local::scanner::tags {
namespace {

constexpr std::string_view kSweepsTarget = "corvane_local::scan";

std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
  const std::uint64_t sum = static_cast<std::uint64_t>(a) + b;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

void add_folder(MaterializationSweepSummary& summary, std::uint32_t rows, std::uint32_t before, std::uint32_t after) {
  summary.folders = saturating_add(summary.folders, 1);
  summary.staged_rows = saturating_add(summary.staged_rows, rows);
  summary.new_albums = saturating_add(summary.new_albums, after > before ? after - before : 0);
}

void add_summary(MaterializationSweepSummary& total, const MaterializationSweepSummary& part) {
  total.folders = saturating_add(total.folders, part.folders);
  total.staged_rows = saturating_add(total.staged_rows, part.staged_rows);
  total.new_albums = saturating_add(total.new_albums, part.new_albums);
}

Result<std::vector<std::int64_t>> read_ids(sqlite::Database& db, std::string_view sql_text,
                                           const std::vector<std::int64_t>& bound_ids) {
  auto statement = db.prepare(sql_text);
  if (!statement) return std::move(statement).error();
  if (auto bound = sql::bind_ids(*statement, 0, bound_ids); !bound) return std::move(bound).error();
  return sql::collect<std::int64_t>(*statement, [](const sqlite::Statement& s) { return s.read<std::int64_t>(0); });
}

Result<std::uint32_t> folder_album_count(const LocalLibrary& library, std::int64_t folder_id) {
  auto reader = library.read_connection();
  return count_albums_for_folder(*reader, folder_id);
}

// A batch's rows are decoded and named in many small blocks, freed when it is written, between
// the blocks that live on (the write connection's pages, the fold's families): the allocator
// keeps those holes, so without a trim the process would grow by what every batch left behind.
// A trim walks the whole heap, so a sweep trims once every `kRowsBetweenTrims` rows.
void return_freed_heap() { (void)::malloc_trim(0); }
constexpr std::uint32_t kRowsBetweenTrims = static_cast<std::uint32_t>(kFirstFillBatchRows);

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// Whether a first fill may fold compilations as it writes (see `FoldSurvey`), over the folder's
// staged files and in an empty catalogue without artwork. `checked` gets the staged files' ids, in
// order: a file staged later was not looked at. A fill begun early (`carried`) counts the files it
// wrote among them and holds the albums it wrote; the fold then starts from what it noted, taken
// from it.
Result<std::optional<CompilationFold>> compilation_fold_for_first_fill(const LocalLibrary& library,
                                                                       std::int64_t folder_id,
                                                                       std::vector<std::int64_t>& checked,
                                                                       FirstFillCarry* carried) {
  if (carried != nullptr && !carried->may_fold) return std::optional<CompilationFold>();
  auto reader = library.read_connection();
  auto bare = catalogue_bare_for_fold(*reader, carried != nullptr ? carried->albums() : std::int64_t{0});
  if (!bare) return std::move(bare).error();
  if (!*bare) return std::optional<CompilationFold>();
  auto statement = reader->prepare(
      "SELECT st.file_id, st.tags_json, f.absolute_path FROM staged_tags st "
      "INNER JOIN files f ON f.id = st.file_id WHERE st.folder_id = ?1 ORDER BY st.file_id");
  if (!statement) return std::move(statement).error();
  if (auto bound = statement->bind_all(folder_id); !bound) return std::move(bound).error();
  FoldSurvey survey(carried != nullptr ? std::move(carried->album_folders) : std::unordered_set<std::size_t>());
  while (true) {
    auto has_row = statement->step();
    if (!has_row) return std::move(has_row).error();
    if (!*has_row) break;
    if (!survey.note(decode_staged_tags(statement->get<std::string>(1)), statement->get<std::string>(2))) {
      return std::optional<CompilationFold>();
    }
    checked.push_back(statement->get<std::int64_t>(0));
  }
  return std::optional<CompilationFold>(survey.fold(carried != nullptr ? std::move(carried->fold) : CompilationFold{}));
}

// The first fill begun early for `folder_id`, taken from the engine for the sweep that ends it;
// none when there is none, or when it is another folder's (that one is left, and ends when its
// catalogue holds rows it did not write).
std::shared_ptr<FirstFillCarry> take_first_fill(const LocalLibrary& library, std::int64_t folder_id) {
  LibraryInner& inner = *library.inner();
  std::lock_guard lock(inner.first_fill_mutex);
  if (!inner.first_fill || inner.first_fill->folder_id != folder_id) return nullptr;
  return std::exchange(inner.first_fill, nullptr);
}

// Runs batches with the cut-off until none remain or a stop comes; a batch that got no write
// connection is retried after a short pause. The rows after a batch are prepared while it is
// written.
// Without a cut-off, a first fill begun early for the folder ends here.
Result<std::uint32_t> drain_folder_batches(const LocalLibrary& library, std::int64_t folder_id,
                                           const std::optional<std::string>& cutoff,
                                           const std::stop_token& stop) {
  const std::shared_ptr<FirstFillCarry> carried = cutoff ? nullptr : take_first_fill(library, folder_id);
  BrowseIndexesLeftOut browse_indexes(library, carried ? carried->tracks : 0);
  std::vector<std::int64_t> fold_checked;
  std::optional<CompilationFold> fold;
  if (browse_indexes.first_fill() && !cutoff) {
    auto made = compilation_fold_for_first_fill(library, folder_id, fold_checked, carried.get());
    if (!made) return std::move(made).error();
    fold = std::move(*made);
  }
  std::uint32_t total = 0;
  std::uint32_t rows_since_trim = 0;
  std::future<Result<PreparedMaterializeBatch>> ahead;
  while (!stop.stop_requested()) {
    const bool prepared_ahead = ahead.valid();
    auto batch = prepared_ahead ? ahead.get()
                                : prepare_materialize_batch(library, folder_id, cutoff, std::nullopt,
                                                            browse_indexes.batch_rows());
    if (!batch) return std::move(batch).error();
    // A large batch prepared on this thread leaves the rows it was made from (and, first in a
    // first fill, the look over every staged file) freed behind it: returned before it is written.
    if (!prepared_ahead && browse_indexes.batch_rows() >= kRowsBetweenTrims) return_freed_heap();
    if (!batch->last_file_id) {
      // Nothing after the last batch; rows staged meanwhile under it are looked for once more.
      if (prepared_ahead) continue;
      if (auto restored = browse_indexes.restore(); !restored) return std::move(restored).error();
      return total;
    }
    ahead = std::async(std::launch::async,
                       [&library, folder_id, &cutoff, after = *batch->last_file_id, rows = browse_indexes.batch_rows()] {
                         auto prepared = prepare_materialize_batch(library, folder_id, cutoff, after, rows);
                         // The rows it was made from are freed in this thread's heap while the
                         // batch before it is still being written: returned now, they do not
                         // stand beside that batch's writes until its trim.
                         if (rows >= kRowsBetweenTrims) return_freed_heap();
                         return prepared;
                       });
    if (fold && fold->folding) {
      for (const auto& file : batch->files) {
        if (std::binary_search(fold_checked.begin(), fold_checked.end(), file.file_id)) continue;
        tracing::emit(tracing::Level::Warn, kSweepsTarget, "first fill stops folding compilations: a file staged since",
                      {{"folder_id", folder_id}, {"file_id", file.file_id}});
        // It still notes what it writes: the families it folded so far are still filed.
        fold->folding = false;
        break;
      }
    }
    batch->fold = fold ? &*fold : nullptr;
    auto written = write_materialize_batch(library, folder_id, cutoff, *batch);
    if (!written) return std::move(written).error();
    *batch = PreparedMaterializeBatch{};
    rows_since_trim = saturating_add(rows_since_trim, written->rows);
    if (rows_since_trim >= kRowsBetweenTrims) {
      return_freed_heap();
      rows_since_trim = 0;
    }
    total = saturating_add(total, written->rows);
    if (!written->has_more) {
      ahead = {};
      if (auto restored = browse_indexes.restore(); !restored) return std::move(restored).error();
      return total;
    }
    if (written->rows == 0) {
      ahead = {};
      // A read-only engine never hands out the write connection: retrying would spin for ever.
      if (library.is_read_only()) return errors::write_mutex_busy();
      std::this_thread::sleep_for(kMaterializeRetryPause);
    }
  }
  return total;
}

Result<std::uint32_t> sweep_materialize_stale_staged_folder_chunked(const LocalLibrary& library,
                                                                    std::int64_t folder_id,
                                                                    const std::string& cutoff,
                                                                    const std::stop_token& stop) {
  if (auto run = scan_skips::active_scan_run_id(library.scan_session(), folder_id)) {
    tracing::emit(tracing::Level::Warn, kSweepsTarget,
                  "[local-core] stale staged materialization blocked folder_id=" + std::to_string(folder_id) +
                      " scan_run=" + std::to_string(*run),
                  {{"folder_id", folder_id}, {"scan_run", *run}});
    return 0u;
  }
  return drain_folder_batches(library, folder_id, cutoff, stop);
}

// Clears the sweep flag on every way out of the chunked sweep.
struct FinalizeSweepFlag {
  explicit FinalizeSweepFlag(ScanSession& owner) : session(owner) { session.finalize_sweep_active.exchange(true); }
  ~FinalizeSweepFlag() { session.finalize_sweep_active.exchange(false); }
  ScanSession& session;
  FinalizeSweepFlag(const FinalizeSweepFlag&) = delete;
  FinalizeSweepFlag& operator=(const FinalizeSweepFlag&) = delete;
};

}  // namespace

Result<std::uint32_t> sweep_materialize_folder_chunked(const LocalLibrary& library, std::int64_t folder_id,
                                                       const std::stop_token& stop) {
  if (auto run = scan_skips::active_scan_run_id(library.scan_session(), folder_id)) {
    tracing::emit(tracing::Level::Warn, kSweepsTarget,
                  "[local-core] materialization sweep blocked folder_id=" + std::to_string(folder_id) +
                      " scan_run=" + std::to_string(*run),
                  {{"folder_id", folder_id}, {"scan_run", *run}});
    return 0u;
  }
  FinalizeSweepFlag active(library.scan_session());
  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t batches_before = library.scan_session().finalize_batches.load();
  auto total = drain_folder_batches(library, folder_id, std::nullopt, stop);
  if (!total) return total;
  const std::uint64_t batches_after = library.scan_session().finalize_batches.load();
  const std::uint64_t batches = batches_after > batches_before ? batches_after - batches_before : 0;
  if (batches >= 1) {
    const std::uint64_t ms = ms_since(started);
    tracing::emit(tracing::Level::Info, kSweepsTarget,
                  "[scan] finalize_batch summary batches=" + std::to_string(batches) +
                      " rows=" + std::to_string(*total) + " ms=" + std::to_string(ms),
                  {{"folder_id", folder_id}, {"batches", batches}, {"total", *total}, {"ms", ms}});
  }
  return total;
}

Result<MaterializationSweepSummary> sweep_materialize_ready_folders(
    const LocalLibrary& library, const std::optional<std::vector<std::int64_t>>& folder_ids,
    std::string_view context) {
  if (folder_ids && folder_ids->empty()) return MaterializationSweepSummary{};
  std::vector<std::int64_t> candidates;
  {
    auto reader = library.read_connection();
    const std::string listed_condition =
        folder_ids ? "WHERE st.folder_id IN (" + sql::placeholders(folder_ids->size()) + ") AND NOT EXISTS ("
                   : std::string("WHERE NOT EXISTS (");
    auto listed = read_ids(*reader,
                           "SELECT DISTINCT st.folder_id "
                           "FROM staged_tags st " +
                               listed_condition +
                               "SELECT 1 FROM scan_jobs sj "
                               "WHERE sj.folder_id = st.folder_id "
                               "AND sj.job_type = 'read_tags' "
                               "AND (sj.status = 'pending' OR sj.status = 'running')"
                               ") "
                               "ORDER BY st.folder_id",
                           folder_ids.value_or(std::vector<std::int64_t>{}));
    if (!listed) return std::move(listed).error();
    for (std::int64_t id : *listed) {
      if (!scan_skips::active_scan_run_id(library.scan_session(), id)) candidates.push_back(id);
    }
  }

  MaterializationSweepSummary summary;
  for (std::int64_t folder_id : candidates) {
    auto before = folder_album_count(library, folder_id);
    if (!before) return std::move(before).error();
    auto materialized = sweep_materialize_folder_chunked(library, folder_id);
    if (!materialized) return std::move(materialized).error();
    if (*materialized == 0) continue;
    auto after = folder_album_count(library, folder_id);
    if (!after) return std::move(after).error();
    tracing::emit(tracing::Level::Info, kSweepsTarget, "materialization sweep: folder complete",
                  {{"folder_id", folder_id},
                   {"materialized", *materialized},
                   {"albums_before", *before},
                   {"albums_after", *after},
                   {"context", context}});
    add_folder(summary, *materialized, *before, *after);
  }
  return summary;
}

Result<MaterializationSweepSummary> sweep_orphan_staged_tags_for_folders(const LocalLibrary& library,
                                                                         std::optional<std::int64_t> folder_id,
                                                                         const std::optional<std::string>& cutoff,
                                                                         std::string_view reason,
                                                                         const std::stop_token& stop) {
  std::vector<std::int64_t> folders;
  {
    auto reader = library.read_connection();
    auto listed = folder_id ? read_ids(*reader,
                                       "SELECT DISTINCT folder_id FROM staged_tags "
                                       "WHERE folder_id IN (?) "
                                       "ORDER BY folder_id",
                                       {*folder_id})
                            : read_ids(*reader, "SELECT DISTINCT folder_id FROM staged_tags ORDER BY folder_id", {});
    if (!listed) return std::move(listed).error();
    folders = std::move(*listed);
  }

  MaterializationSweepSummary summary;
  for (std::int64_t folder : folders) {
    if (stop.stop_requested()) break;
    std::int64_t staged = 0;
    {
      auto reader = library.read_connection();
      auto counted = count_staged_rows_for_materialize(*reader, folder, cutoff);
      if (!counted) return std::move(counted).error();
      staged = *counted;
    }
    if (staged == 0) continue;
    auto before = folder_album_count(library, folder);
    if (!before) return std::move(before).error();
    auto materialized = cutoff ? sweep_materialize_stale_staged_folder_chunked(library, folder, *cutoff, stop)
                               : sweep_materialize_folder_chunked(library, folder, stop);
    if (!materialized) return std::move(materialized).error();
    if (*materialized == 0) continue;
    auto after = folder_album_count(library, folder);
    if (!after) return std::move(after).error();
    const std::uint32_t new_albums = *after > *before ? *after - *before : 0;
    tracing::emit(tracing::Level::Info, kSweepsTarget,
                  "[local-core] orphan materialization (" + std::string(reason) + "): recovered " +
                      std::to_string(*materialized) + " staged rows into " + std::to_string(new_albums) +
                      " albums for folder_id=" + std::to_string(folder),
                  {{"folder_id", folder}, {"staged_rows", *materialized}, {"albums", new_albums}, {"context", reason}});
    add_folder(summary, *materialized, *before, *after);
  }
  return summary;
}

Result<MaterializationSweepSummary> sweep_orphan_staged_tags_at_startup(const LocalLibrary& library,
                                                                        const std::stop_token& stop) {
  return sweep_orphan_staged_tags_for_folders(library, std::nullopt, std::nullopt, kStartupOrphanReason, stop);
}

Result<MaterializationSweepSummary> sweep_stale_orphan_staged_tags_after_scan(
    const LocalLibrary& library, const std::vector<std::pair<std::int64_t, std::string>>& folder_cutoffs) {
  MaterializationSweepSummary total;
  for (const auto& [folder_id, cutoff] : folder_cutoffs) {
    auto part = sweep_orphan_staged_tags_for_folders(library, folder_id, cutoff, kPostScanOrphanReason);
    if (!part) return part;
    add_summary(total, *part);
  }
  return total;
}

namespace {

// One batch of the first fill begun early: the folder's leading rows, the fold noting what they
// write. What the batch teaches the carry is kept only when it commits.
Result<MaterializeBatchResult> write_first_fill_batch(const LocalLibrary& library, FirstFillCarry& carry) {
  auto batch = prepare_materialize_batch(library, carry.folder_id, std::nullopt, std::nullopt, kMaterializeBatchRows,
                                         StagedRows::LeadingRowsRead);
  if (!batch) return std::move(batch).error();
  if (!batch->last_file_id) return MaterializeBatchResult{};
  // A file that could not be decoded is read again later: the fold is off, as it would be for
  // the sweep. The batch's album folders join the carry's at once, and leave again unless it
  // commits.
  bool may_fold = carry.may_fold && batch->quarantined.empty();
  std::vector<std::size_t> folders_added;
  for (std::size_t i = 0; may_fold && i < batch->files.size(); ++i) {
    const auto& names = batch->files[i].names;
    const auto added = names && names->stored_path
                           ? file_allows_fold(decode_staged_tags(batch->staged_texts[i]), *names->stored_path, carry.album_folders)
                           : std::nullopt;
    may_fold = added.has_value();
    if (added) folders_added.push_back(*added);
  }
  batch->fold = &carry.fold;
  batch->fill_holds = std::pair{carry.tracks, carry.albums()};
  auto written = write_materialize_batch(library, carry.folder_id, std::nullopt, *batch);
  if (written && !written->fill_lost && written->rows > 0) {
    carry.tracks += written->rows;
    carry.may_fold = may_fold;
  } else {
    for (std::size_t folder : folders_added) carry.album_folders.erase(folder);
  }
  return written;
}

// One early batch of the folder: of the first fill when the catalogue was empty when the scan's
// early batches began (see `FirstFillCarry`), else as any batch.
Result<MaterializeBatchResult> write_early_batch(const LocalLibrary& library, std::int64_t folder_id) {
  LibraryInner& inner = *library.inner();
  std::lock_guard lock(inner.first_fill_mutex);
  if (!inner.first_fill && !library.is_read_only()) {
    auto reader = library.read_connection();
    auto empty = reader->query_one<bool>("SELECT NOT EXISTS(SELECT 1 FROM tracks) AND NOT EXISTS(SELECT 1 FROM albums)");
    if (!empty) return std::move(empty).error();
    if (*empty) {
      inner.first_fill = std::make_shared<FirstFillCarry>();
      inner.first_fill->folder_id = folder_id;
    }
  }
  if (!inner.first_fill || inner.first_fill->folder_id != folder_id) {
    return materialize_staged_batch_outside_write_lock(library, folder_id, std::nullopt);
  }
  auto written = write_first_fill_batch(library, *inner.first_fill);
  if (written && written->fill_lost) {
    tracing::emit(tracing::Level::Info, kSweepsTarget, "first fill begun early ends: the catalogue has other rows",
                  {{"folder_id", folder_id}});
  }
  if (!written || written->fill_lost) inner.first_fill.reset();
  return written;
}

// Whole batches, folder by folder, until the total reaches the budget; `write` writes one.
template <class WriteBatch>
Result<std::uint32_t> materialize_up_to_budget(const std::vector<std::int64_t>& folder_ids, std::uint32_t budget,
                                               WriteBatch write) {
  if (folder_ids.empty() || budget == 0) return 0u;
  std::uint32_t total = 0;
  for (std::int64_t folder_id : folder_ids) {
    while (total < budget) {
      auto batch = write(folder_id);
      if (!batch) return std::move(batch).error();
      total = saturating_add(total, batch->rows);
      if (batch->rows == 0 || !batch->has_more) break;
    }
    if (total >= budget) break;
  }
  return total;
}

}  // namespace

Result<std::uint32_t> materialize_while_scanning(const LocalLibrary& library, const std::vector<std::int64_t>& folder_ids,
                                                 std::uint32_t budget) {
  return materialize_up_to_budget(folder_ids, budget,
                                  [&library](std::int64_t folder_id) { return write_early_batch(library, folder_id); });
}

Result<std::uint32_t> materialize_staged_incremental_for_folders(const LocalLibrary& library,
                                                                 const std::vector<std::int64_t>& folder_ids,
                                                                 std::uint32_t budget) {
  return materialize_up_to_budget(folder_ids, budget, [&library](std::int64_t folder_id) {
    return materialize_staged_batch_outside_write_lock(library, folder_id, std::nullopt);
  });
}

}  // namespace corvane::local::scanner::tags
