#include "corvane-local/scanner/tags/materialize.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "corvane-local/clock_text.hpp"
#include "common/tracing.hpp"
#include "corvane-local/db/sql_util.hpp"
#include "corvane-local/io.hpp"
#include "corvane-local/scanner/session.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/paths.hpp"
#include "corvane-local/scan_skips/scan_skips.hpp"
#include "corvane-local/scanner/compilations.hpp"
#include "corvane-local/scanner/walk_batch.hpp"
#include "corvane-local/scanner/timing.hpp"
#include "corvane-local/scanner/tags/folder_consensus.hpp"
#include "corvane-local/scanner/tags/folder_gate.hpp"
#include "corvane-local/scanner/tags/normalize.hpp"
#include "corvane-local/scanner/tags/persist_track.hpp"
#include "corvane-local/scanner/tags/row_blocks.hpp"
#include "corvane-local/scanner/tags/staged.hpp"

namespace corvane::local::scanner::tags {


std::int64_t FirstFillCarry::albums() const { return fold.albums(); }

namespace {

constexpr std::string_view kMaterializeTarget = "corvane_local::scan";
constexpr std::string_view kReaderErrorPrefix = "invalid job type: staged tags decode: ";

struct StagedRow {
  std::int64_t file_id = 0;
  std::string tags_json;
  std::string absolute_path;
};

Result<std::vector<StagedRow>> select_staged_rows(sqlite::Database& db, std::int64_t folder_id,
                                                  const std::optional<std::string>& cutoff,
                                                  std::optional<std::int64_t> after_file_id, std::int64_t rows) {
  std::string text =
      "SELECT st.file_id, st.tags_json, f.absolute_path "
      "FROM staged_tags st "
      "INNER JOIN files f ON f.id = st.file_id "
      "WHERE st.folder_id = ?1 ";
  int next = 2;
  if (cutoff) text += "AND st.created_at < ?" + std::to_string(next++) + " ";
  if (after_file_id) text += "AND st.file_id > ?" + std::to_string(next++) + " ";
  text += "ORDER BY st.file_id LIMIT ?" + std::to_string(next);
  auto statement = db.prepare(text);
  if (!statement) return std::move(statement).error();
  Status bound = statement->bind(1, folder_id);
  int index = 2;
  if (bound && cutoff) bound = statement->bind(index++, *cutoff);
  if (bound && after_file_id) bound = statement->bind(index++, *after_file_id);
  if (bound) bound = statement->bind(index, rows);
  if (!bound) return std::move(bound).error();
  return sql::collect<StagedRow>(*statement, [](const sqlite::Statement& s) -> Result<StagedRow> {
    StagedRow row;
    if (auto read = s.read_all_checked(row.file_id, row.tags_json, row.absolute_path); !read) {
      return std::move(read).error();
    }
    return row;
  });
}

std::string normalized_storage_path(std::string_view path) {
  std::string text = clean(path).value_or(std::string());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::string decode_error_text(std::int64_t file_id, const Error& error) {
  std::string_view reader_text = error.message;
  if (reader_text.starts_with(kReaderErrorPrefix)) reader_text.remove_prefix(kReaderErrorPrefix.size());
  return "staged tags decode file_id=" + std::to_string(file_id) + ": " + std::string(reader_text);
}

Status quarantine_row(sqlite::Database& db, const StagedQuarantine& row, std::int64_t folder_id, const std::string& now) {
  if (auto skipped = scan_skips::insert_scan_skip_on_connection(db, std::nullopt, row.absolute_path,
                                                                kStagedDecodeSkipReason, row.error_text,
                                                                scan_skips::ScanSkipCategory::TagError);
      !skipped) {
    return skipped;
  }
  auto requeued = db.execute(
      "INSERT INTO scan_jobs(folder_id, file_id, file_path, job_type, status, created_at, updated_at) "
      "SELECT ?2, id, absolute_path, 'read_tags', 'pending', ?3, ?3 FROM files f "
      "WHERE f.id = ?1 AND NOT EXISTS ("
      "SELECT 1 FROM scan_jobs sj WHERE sj.file_id = f.id AND sj.job_type = 'read_tags' "
      "AND sj.status IN ('pending', 'running')) ON CONFLICT DO NOTHING",
      row.file_id, folder_id, now);
  if (!requeued) return std::move(requeued).error();
  auto removed = db.execute("DELETE FROM staged_tags WHERE file_id = ?1", row.file_id);
  if (!removed) return std::move(removed).error();
  return {};
}

// A staged row goes only while it still holds the text the batch was prepared from.
Status delete_staged_rows_still_holding(sqlite::Database& db, const std::vector<std::int64_t>& file_ids,
                                        const std::vector<std::string>& staged_texts) {
  static const RowBlocks blocks("WITH v(file_id, tags_json) AS (", "(?, ?)", 2,
                                ") DELETE FROM staged_tags WHERE (file_id, tags_json) IN (SELECT file_id, tags_json FROM v)");
  return blocks.write(db, file_ids.size(), [&](sqlite::Statement& statement, int first, std::size_t index) {
    return bind_values(statement, first, file_ids[index], staged_texts[index]);
  });
}

// Binds ?1 to ?3 of a statement that picks the paths directly inside `directory` with
// "absolute_path > ?1 AND absolute_path < ?2 AND instr(substr(absolute_path, ?3), '/') = 0":
// every such path sorts between "directory/" and "directory0".
Status bind_paths_inside(sqlite::Statement& statement, const std::string& directory) {
  return statement.bind_all(directory + "/", directory + "0", static_cast<std::int64_t>(directory.size()) + 2);
}

// Files of the directory that an earlier run already made tracks stand in for the snapshots
// their reads left in a process that is gone: the album's title, the performers, and the
// album's artist unless the folder was settled as a compilation (the performers say so again).
// Without `include_files_being_read`, a file whose read is still open is left to be waited for:
// its new tags are coming, and its old track must not stand in for them.
Status snapshot_tracks_of_directory(FolderGate& gate, sqlite::Database& reader, const std::string& directory,
                                    bool include_files_being_read) {
  const std::string_view files_being_read =
      include_files_being_read ? ""
                               : " AND NOT EXISTS (SELECT 1 FROM scan_jobs j WHERE j.file_id = f.id "
                                 "AND j.job_type = 'read_tags' AND j.status IN ('pending', 'running'))";
  auto statement = reader.prepare(
      "SELECT f.absolute_path, COALESCE(a.title, ''), COALESCE(aa.name, ''), "
      "COALESCE((SELECT group_concat(name, char(31)) FROM (SELECT ar.name FROM track_artists ta "
      "JOIN artists ar ON ar.id = ta.artist_id WHERE ta.track_id = t.id AND ta.role = 'performer' "
      "ORDER BY ta.rowid)), '') "
      "FROM files f JOIN tracks t ON t.file_id = f.id LEFT JOIN albums a ON a.id = t.album_id "
      "LEFT JOIN artists aa ON aa.id = a.album_artist_id "
      "WHERE f.absolute_path > ?1 AND f.absolute_path < ?2 AND instr(substr(f.absolute_path, ?3), '/') = 0" +
      std::string(files_being_read));
  if (!statement) return std::move(statement).error();
  if (auto bound = bind_paths_inside(*statement, directory); !bound) return bound;
  while (true) {
    auto has_row = statement->step();
    if (!has_row) return std::move(has_row).error();
    if (!*has_row) return {};
    const std::string path = normalized_storage_path(statement->get<std::string>(0));
    if (gate.folder_tag_snapshot_for(path)) continue;
    TrackTags tags;
    tags.album = statement->get<std::string>(1);
    const std::string album_artist = statement->get<std::string>(2);
    if (!album_artist.empty() && !compilations::is_various_artists(album_artist)) tags.album_artist = album_artist;
    const std::string performers = statement->get<std::string>(3);
    for (std::size_t at = 0; at < performers.size();) {
      const std::size_t end = std::min(performers.find('\x1f', at), performers.size());
      tags.artists.push_back(performers.substr(at, end - at));
      at = end + 1;
    }
    gate.store_folder_tag_snapshot(path, tags);
    gate.register_walked_audio_file(path);
  }
}

// A file this process walked but holds no snapshot of is still being read, or was read by an
// earlier run of the program: then only its track, if it has one, can speak for it.
bool has_walked_sibling_without_snapshot(FolderGate& gate, const std::string& directory) {
  const auto siblings = gate.walked_audio_files_in(directory);
  return std::any_of(siblings.begin(), siblings.end(),
                     [&gate](const std::filesystem::path& sibling) { return !gate.folder_tag_snapshot_for(sibling); });
}

// Whether the walk of this process has passed every file the catalogue lists directly inside
// `directory`, and none of them waits for its tags to be read.
Result<bool> directory_walked_and_read(FolderGate& gate, sqlite::Database& reader, const std::string& directory) {
  std::set<std::string> walked;
  for (const auto& file : gate.walked_audio_files_in(directory)) walked.insert(normalized_storage_path(file.string()));
  if (walked.empty()) return false;
  auto statement = reader.prepare(
      "SELECT f.absolute_path, EXISTS(SELECT 1 FROM scan_jobs j WHERE j.file_id = f.id "
      "AND j.job_type = 'read_tags' AND j.status IN ('pending', 'running')) "
      "FROM files f WHERE f.absolute_path > ?1 AND f.absolute_path < ?2 "
      "AND instr(substr(f.absolute_path, ?3), '/') = 0 AND f.status = 'present'");
  if (!statement) return std::move(statement).error();
  if (auto bound = bind_paths_inside(*statement, directory); !bound) return std::move(bound).error();
  while (true) {
    auto has_row = statement->step();
    if (!has_row) return std::move(has_row).error();
    if (!*has_row) return true;
    if (statement->get_int64(1) != 0 || !walked.contains(normalized_storage_path(statement->get<std::string>(0)))) {
      return false;
    }
  }
}

// The staged rows whose directories are walked and read (`directory_walked_and_read`), in their order.
Result<std::vector<StagedRow>> rows_of_directories_walked_and_read(FolderGate& gate, sqlite::Database& reader,
                                                                   std::vector<StagedRow> staged) {
  std::map<std::string, bool> ready;
  std::vector<StagedRow> kept;
  for (auto& row : staged) {
    const std::string directory = std::filesystem::path(normalized_storage_path(row.absolute_path)).parent_path().string();
    auto known = ready.find(directory);
    if (known == ready.end()) {
      auto settled = directory_walked_and_read(gate, reader, directory);
      if (!settled) return std::move(settled).error();
      known = ready.emplace(directory, *settled).first;
    }
    if (known->second) kept.push_back(std::move(row));
  }
  return kept;
}

// The leading rows of `staged` (in file id order) for a first fill begun early: see
// `StagedRows::LeadingRowsRead`. The files after them are still to be read or to be walked, and
// the directory consensus of a row whose siblings are not all read could settle otherwise.
Result<std::vector<StagedRow>> leading_rows_read(FolderGate& gate, sqlite::Database& reader, std::int64_t folder_id,
                                                 std::vector<StagedRow> staged) {
  if (staged.empty()) return staged;
  const auto directory_of = [](std::string_view path) {
    return std::filesystem::path(normalized_storage_path(path)).parent_path().string();
  };
  std::optional<std::int64_t> first_unread;
  std::set<std::string> held;
  {
    auto statement = reader.prepare(
        "SELECT f.id, f.absolute_path FROM files f WHERE f.id = (SELECT MIN(j.file_id) FROM scan_jobs j "
        "WHERE j.folder_id = ?1 AND j.job_type = 'read_tags' AND j.status IN ('pending', 'running'))");
    if (!statement) return std::move(statement).error();
    if (auto bound = statement->bind_all(folder_id); !bound) return std::move(bound).error();
    auto has_row = statement->step();
    if (!has_row) return std::move(has_row).error();
    if (*has_row) {
      first_unread = statement->get<std::int64_t>(0);
      held.insert(directory_of(statement->get<std::string>(1)));
    }
  }
  if (gate.tags_read_beside_walk(folder_id)) {
    auto last_walked = reader.query_optional<std::string>(
        "SELECT absolute_path FROM files WHERE folder_id = ?1 ORDER BY id DESC LIMIT 1", folder_id);
    if (!last_walked) return std::move(last_walked).error();
    if (*last_walked) held.insert(directory_of(**last_walked));
  }
  std::size_t kept = 0;
  while (kept < staged.size()) {
    const StagedRow& row = staged[kept];
    if (first_unread && row.file_id >= *first_unread) break;
    if (held.contains(directory_of(row.absolute_path))) break;
    ++kept;
  }
  staged.resize(kept);
  return staged;
}

std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

Status note_snapshots_of_directories(const LocalLibrary& library, const std::vector<DecodedFile>& files) {
  FolderGate& gate = library.inner()->folder_gate;
  // Tags staged by a run that died left no snapshot and no walk entry in this process, nor did
  // the tracks it made: without them, a file read again here (or one such staged file) would
  // decide its folder's album alone and leave the album its siblings are on.
  std::set<std::string> unseen_directories;
  std::set<std::string> directories_read_before;
  std::set<std::string> checked_directories;
  for (const DecodedFile& file : files) {
    const std::string path = normalized_storage_path(file.absolute_path);
    std::string directory = std::filesystem::path(path).parent_path().string();
    if (!gate.folder_tag_snapshot_for(path)) {
      gate.store_folder_tag_snapshot(path, *file.tags);
      gate.register_walked_audio_file(path);
      unseen_directories.insert(std::move(directory));
    } else if (checked_directories.insert(directory).second && has_walked_sibling_without_snapshot(gate, directory)) {
      directories_read_before.insert(std::move(directory));
    }
  }
  if (unseen_directories.empty() && directories_read_before.empty()) return {};
  auto reader = library.read_connection();
  for (const std::string& directory : unseen_directories) {
    if (auto seen = snapshot_tracks_of_directory(gate, *reader, directory, true); !seen) return seen;
  }
  for (const std::string& directory : directories_read_before) {
    if (unseen_directories.contains(directory)) continue;
    if (auto seen = snapshot_tracks_of_directory(gate, *reader, directory, false); !seen) return seen;
  }
  return {};
}

void ready_file_for_write(FolderGate& gate, FileTags& file, std::string absolute_path,
                          const SnapshotStillComing& still_coming) {
  const std::string path = normalized_storage_path(absolute_path);
  apply_fallbacks(file.tags, path);
  apply_folder_album_consensus(gate, file.tags, path, still_coming);
  // Named here, on the preparing thread: the writing thread is the batch's bottleneck.
  file.names = name_file(file.tags, std::move(absolute_path));
}

Result<std::int64_t> count_staged_rows_for_materialize(sqlite::Database& db, std::int64_t folder_id,
                                                       const std::optional<std::string>& cutoff) {
  if (cutoff) {
    return db.query_one<std::int64_t>(
        "SELECT COUNT(*) FROM staged_tags "
        "WHERE folder_id = ?1 AND created_at < ?2",
        folder_id, *cutoff);
  }
  return db.query_one<std::int64_t>("SELECT COUNT(*) FROM staged_tags WHERE folder_id = ?1", folder_id);
}

Result<PreparedMaterializeBatch> prepare_materialize_batch(const LocalLibrary& library, std::int64_t folder_id,
                                                           const std::optional<std::string>& cutoff,
                                                           std::optional<std::int64_t> after_file_id,
                                                           std::int64_t rows, StagedRows taken) {
  const auto started = std::chrono::steady_clock::now();
  FolderGate& gate = library.inner()->folder_gate;
  std::vector<StagedRow> staged;
  {
    auto reader = library.read_connection();
    auto selected = select_staged_rows(*reader, folder_id, cutoff, after_file_id, rows);
    if (!selected) return std::move(selected).error();
    staged = std::move(*selected);
    if (taken == StagedRows::OfDirectoriesWalkedAndRead) {
      auto kept = rows_of_directories_walked_and_read(gate, *reader, std::move(staged));
      if (!kept) return std::move(kept).error();
      staged = std::move(*kept);
    } else if (taken == StagedRows::LeadingRowsRead) {
      auto kept = leading_rows_read(gate, *reader, folder_id, std::move(staged));
      if (!kept) return std::move(kept).error();
      staged = std::move(*kept);
    }
  }
  PreparedMaterializeBatch batch;
  std::vector<FileTags>& prepared = batch.files;
  std::vector<StagedQuarantine>& quarantined = batch.quarantined;
  // Each row is decoded straight into the batch's files, so its tags are held once; a row
  // whose text does not decode keeps only its error.
  prepared.reserve(staged.size());
  std::vector<std::optional<Error>> failed(staged.size());
  for (std::size_t i = 0; i < staged.size(); ++i) {
    auto tags = decode_staged_tags(staged[i].tags_json);
    if (tags) {
      prepared.push_back({staged[i].file_id, std::move(*tags), std::nullopt});
    } else {
      failed[i] = std::move(tags).error();
    }
  }
  {
    std::vector<DecodedFile> decoded;
    decoded.reserve(prepared.size());
    for (std::size_t i = 0, file = 0; i < staged.size(); ++i) {
      if (!failed[i]) decoded.push_back({&prepared[file++].tags, staged[i].absolute_path});
    }
    if (auto noted = note_snapshots_of_directories(library, decoded); !noted) return std::move(noted).error();
  }
  batch.staged_texts.reserve(prepared.size());
  std::size_t files_taken = 0;
  for (std::size_t i = 0; i < staged.size(); ++i) {
    StagedRow& row = staged[i];
    batch.last_file_id = row.file_id;
    if (failed[i]) {
      StagedQuarantine bad{row.file_id, row.absolute_path, decode_error_text(row.file_id, *failed[i])};
      tracing::emit(tracing::Level::Warn, kMaterializeTarget, "staged tags quarantined: decode failed",
                    {{"folder_id", folder_id}, {"file_id", row.file_id}, {"error", bad.error_text}});
      quarantined.push_back(std::move(bad));
    } else {
      ready_file_for_write(gate, prepared[files_taken++], std::move(row.absolute_path),
                           [&library](const std::filesystem::path& sibling) {
                             auto reader = library.read_connection();
                             auto open = reader->query_one<std::int64_t>(
                                 "SELECT EXISTS(SELECT 1 FROM files f JOIN scan_jobs j ON j.file_id = f.id "
                                 "WHERE f.path_key = ?1 AND j.job_type = 'read_tags' AND j.status IN ('pending', 'running'))",
                                 paths::canonical_path_key(paths::storage_path_string(sibling)));
                             return !open || *open != 0;
                           });
      batch.staged_texts.push_back(std::move(row.tags_json));
    }
    if (files_taken + quarantined.size() >= static_cast<std::size_t>(rows)) break;
    if (std::chrono::steady_clock::now() - started >= kMaterializePrepareBudget) break;
  }
  // Rows after a stop are taken by the next batch.
  prepared.resize(files_taken);
  return batch;
}

Result<MaterializeBatchResult> write_materialize_batch(const LocalLibrary& library, std::int64_t folder_id,
                                                       const std::optional<std::string>& cutoff,
                                                       PreparedMaterializeBatch& batch) {
  const std::size_t files = batch.files.size();
  const auto write_started = std::chrono::steady_clock::now();
  auto writer = library.try_connection_for_at(kMaterializeWriteWait);
  if (!writer) return MaterializeBatchResult{0, true};

  bool fill_lost = false;
  std::vector<std::int64_t> file_ids;
  {
    // Taken for writing at its start: the batch reads before it writes, and a transaction that
    // reads first and then meets a write of another connection (the program writes stable ids
    // and the catalogue version on connections of its own) fails at once instead of waiting.
    auto transaction = sqlite::Transaction::begin(writer->db(), sqlite::TransactionKind::Immediate);
    if (!transaction) return std::move(transaction).error();
    const std::string now = catalogue_now_text();
    for (const auto& bad : batch.quarantined) {
      if (auto moved = quarantine_row(writer->db(), bad, folder_id, now); !moved) return moved.error();
    }
    MaterializeBatch written;
    written.walk_session = &library.scan_session();
    if (batch.fold != nullptr && batch.fill_holds) {
      auto own = writer->db().query_one<bool>(
          "SELECT (SELECT COUNT(*) FROM tracks) = ?1 AND (SELECT COUNT(*) FROM albums) = ?2", batch.fill_holds->first,
          batch.fill_holds->second);
      if (!own) return std::move(own).error();
      fill_lost = !*own;
    }
    FoldOfBatch fold(batch.fold != nullptr && !fill_lost ? batch.fold : nullptr);
    if (fold.fold != nullptr) {
      // Albums another writer made meanwhile keep their ids.
      auto next = writer->db().query_one<std::int64_t>("SELECT COALESCE(MAX(id), 0) + 1 FROM albums");
      if (!next) return std::move(next).error();
      fold.fold->next_album_id = std::max(fold.fold->next_album_id, *next);
      written.fold = fold.fold;
    }
    if (auto persisted = persist_files_in_transaction(writer->db(), batch.files, written); !persisted) {
      return std::move(persisted).error();
    }
    // The staged rows go by id and text: the files' tags and names are done with.
    file_ids.reserve(files);
    for (const auto& file : batch.files) file_ids.push_back(file.file_id);
    batch.files = {};
    if (auto removed = delete_staged_rows_still_holding(writer->db(), file_ids, batch.staged_texts); !removed) {
      return removed.error();
    }
    if (auto finished = written.finish(writer->db()); !finished) return std::move(finished).error();
    // The compilations a first fill folded are filed with its last batch (see `CompilationFold`).
    auto to_file = fill_has_families_to_file(writer->db(), fold.fold, folder_id);
    if (!to_file) return std::move(to_file).error();
    if (*to_file) {
      auto left = writer->db().query_one<bool>("SELECT EXISTS(SELECT 1 FROM staged_tags WHERE folder_id = ?1)",
                                               folder_id);
      if (!left) return std::move(left).error();
      if (auto filed = file_folded_families_of_fill(writer->db(), fold.fold, folder_id, !*left); !filed) {
        return filed.error();
      }
    }
    if (auto committed = transaction->commit(); !committed) return std::move(committed).error();
    fold.keep();
  }
  for (std::int64_t file_id : file_ids) (void)library.inner()->freshness_lag.note_album_visible(file_id);

  const auto rows = static_cast<std::uint32_t>(std::min<std::size_t>(files, std::numeric_limits<std::uint32_t>::max()));
  const std::uint64_t write_ms = whole_ms_since(write_started);
  const std::uint64_t batch_n = library.scan_session().finalize_batches.fetch_add(1) + 1;
  io::note_finalize_batch_committed(library.scan_session(), rows, write_ms);
  io::record_write_guard_held_ms(library.scan_session(), write_ms, kMaterializeWriteLabel);
  timing::note_profile_origin(library.scan_session());
  library.scan_session().timings.materialize_ns.fetch_add(write_ms * 1'000'000);
  if (rows != 0) library.scan_session().timings.materialize_files.fetch_add(rows);
  walk_batch::maybe_emit_slow_write_guard_event(library.scan_session(), write_ms, kMaterializeWriteLabel);
  tracing::emit(tracing::Level::Debug, kMaterializeTarget,
                "[scan] finalize_batch n=" + std::to_string(batch_n) + " rows=" + std::to_string(rows) +
                    " ms=" + std::to_string(write_ms),
                {{"folder_id", folder_id}, {"batch_n", batch_n}, {"batch_rows", rows}, {"write_ms", write_ms}});

  // Whether rows remain is all the caller needs; counting them after every batch would read
  // the folder's whole staging area each time.
  bool remaining = false;
  {
    auto reader = library.read_connection();
    auto left = cutoff ? reader->query_one<std::int64_t>(
                             "SELECT EXISTS(SELECT 1 FROM staged_tags WHERE folder_id = ?1 AND created_at < ?2)",
                             folder_id, *cutoff)
                       : reader->query_one<std::int64_t>(
                             "SELECT EXISTS(SELECT 1 FROM staged_tags WHERE folder_id = ?1)", folder_id);
    if (!left) return std::move(left).error();
    remaining = *left != 0;
  }
  return MaterializeBatchResult{rows, remaining, fill_lost};
}

Result<MaterializeBatchResult> materialize_staged_batch_outside_write_lock(const LocalLibrary& library,
                                                                           std::int64_t folder_id,
                                                                           const std::optional<std::string>& cutoff,
                                                                           StagedRows taken) {
  auto prepared = prepare_materialize_batch(library, folder_id, cutoff, std::nullopt, kMaterializeBatchRows, taken);
  if (!prepared) return std::move(prepared).error();
  if (!prepared->last_file_id) return MaterializeBatchResult{};
  return write_materialize_batch(library, folder_id, cutoff, *prepared);
}

}  // namespace corvane::local::scanner::tags
