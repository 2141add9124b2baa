#include "corvane-local/scanner/walk_ingest_rows.hpp"

#include <string_view>

#include "corvane-local/clock_text.hpp"
#include "corvane-local/scan_skips/scan_skips.hpp"
#include "corvane-local/scanner/batch_commit.hpp"
#include "corvane-local/scanner/new_file_rows.hpp"
#include "corvane-local/scanner/session.hpp"
#include "corvane-local/scanner/tags/row_blocks.hpp"
#include "corvane-local/scanner/tags/staged.hpp"

namespace corvane::local::scanner {
namespace {

// A read file's job is written as its read left it, complete once (the claim a drain would have
// made counts in its token); a file still to be read gets a pending one.
Status insert_read_tags_jobs(sqlite::Database& db, std::int64_t folder_id, const std::vector<WalkedFile>& files,
                             const std::vector<std::int64_t>& ids, const std::string& now) {
  static const tags::RowBlocks blocks(
      "INSERT INTO scan_jobs(folder_id, file_id, file_path, job_type, status, claim_token, created_at, updated_at)",
      "(?, ?, ?, 'read_tags', ?, ?, ?, ?)", 7, "ON CONFLICT DO NOTHING");
  return blocks.write(db, files.size(), [&](sqlite::Statement& statement, int first, std::size_t index) {
    const bool read = files[index].read();
    return tags::bind_values(statement, first, folder_id, ids[index], files[index].prep.absolute_path,
                             std::string_view(read ? "complete" : "pending"), std::int64_t{read ? 1 : 0}, now, now);
  });
}

// What storing a read file's tags does to its scan skips: an incomplete DSD file's stays open
// (or opens), any other read file's open skip is resolved.
Status settle_scan_skips(sqlite::Database& db, const std::vector<WalkedFile>& files, const std::string& now) {
  auto any_open = db.query_one<bool>("SELECT EXISTS(SELECT 1 FROM scan_skips WHERE resolved_at IS NULL)");
  if (!any_open) return std::move(any_open).error();
  for (const WalkedFile& file : files) {
    if (!file.read()) continue;
    if (file.parked) {
      if (auto skip = scan_skips::insert_scan_skip_on_connection(
              db, std::nullopt, file.prepared_path, "tag_parse_parked",
              "unreadable or incomplete DSD — filename metadata only", scan_skips::ScanSkipCategory::TagError);
          !skip) {
        return skip;
      }
    } else if (*any_open) {
      auto resolved = db.execute("UPDATE scan_skips SET resolved_at = ?2 WHERE file_path = ?1 AND resolved_at IS NULL",
                                 file.prepared_path, now);
      if (!resolved) return std::move(resolved).error();
    }
  }
  return {};
}

// Each file's row, walk-time cover and read-tags job, and what its read does to its scan skips.
Result<std::vector<std::int64_t>> write_file_rows(sqlite::Database& db, std::int64_t folder_id,
                                                  const std::vector<WalkedFile>& files) {
  const std::string now = catalogue_now_text();
  std::vector<const FilePrep*> preps;
  preps.reserve(files.size());
  for (const WalkedFile& file : files) preps.push_back(&file.prep);
  auto ids = new_file_rows::insert_file_rows(db, folder_id, preps, now);
  if (!ids) return std::move(ids).error();
  for (std::size_t i = 0; i < files.size(); ++i) persist_prep_walk_art_on_connection(db, (*ids)[i], files[i].prep);
  if (auto queued = insert_read_tags_jobs(db, folder_id, files, *ids, now); !queued) return std::move(queued).error();
  if (auto settled = settle_scan_skips(db, files, now); !settled) return std::move(settled).error();
  return ids;
}

}  // namespace

Result<std::vector<std::int64_t>> write_walked_files(sqlite::Database& db, ScanSession& session,
                                                     std::int64_t folder_id, std::vector<WalkedFile>& files,
                                                     tags::CompilationFold* fold, bool last) {
  auto ids = write_file_rows(db, folder_id, files);
  if (!ids) return ids;

  std::vector<tags::FileTags> read;
  read.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!files[i].tags) continue;
    files[i].tags->file_id = (*ids)[i];
    read.push_back(std::move(*files[i].tags));
    files[i].tags.reset();
  }
  tags::MaterializeBatch batch;
  batch.walk_session = &session;
  if (fold != nullptr) {
    // Albums another writer made meanwhile keep their ids.
    auto next = db.query_one<std::int64_t>("SELECT COALESCE(MAX(id), 0) + 1 FROM albums");
    if (!next) return std::move(next).error();
    fold->next_album_id = std::max(fold->next_album_id, *next);
    batch.fold = fold;
  }
  if (auto persisted = tags::persist_files_in_transaction(db, read, batch); !persisted) return std::move(persisted).error();
  if (auto finished = batch.finish(db); !finished) return std::move(finished).error();
  auto to_file = tags::fill_has_families_to_file(db, fold, folder_id);
  if (!to_file) return std::move(to_file).error();
  if (*to_file) {
    if (auto filed = tags::file_folded_families_of_fill(db, fold, folder_id, last); !filed) return filed.error();
  }
  return ids;
}

Result<std::vector<std::int64_t>> stage_walked_files(sqlite::Database& db, std::int64_t folder_id,
                                                     const std::vector<WalkedFile>& files) {
  auto ids = write_file_rows(db, folder_id, files);
  if (!ids) return ids;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].staged_json.empty()) continue;
    if (auto put = tags::stage_encoded_tags_in_transaction(db, (*ids)[i], folder_id, files[i].staged_json); !put) {
      return std::move(put).error();
    }
  }
  return ids;
}

}  // namespace corvane::local::scanner
