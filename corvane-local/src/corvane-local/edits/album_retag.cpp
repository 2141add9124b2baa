#include "corvane-local/edits/album_retag.hpp"

#include <algorithm>
#include <string>

#include "corvane-local/clock_text.hpp"
#include "common/tracing.hpp"
#include "corvane-local/db/sql_util.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/scanner/tags/folder_gate.hpp"

namespace corvane::local::album_retag {
namespace {

struct Candidate {
  std::int64_t file_id = 0;
  std::int64_t folder_id = 0;
  std::string absolute_path;
};

}  // namespace

Result<ForceRetagQueued> start_force_retag_album(const LocalLibrary& library, std::int64_t album_id) {
  std::vector<Candidate> candidates;
  {
    auto reader = library.read_connection();
    auto statement = reader->prepare(
        "SELECT f.id, f.folder_id, f.absolute_path\n"
        "        FROM tracks t\n"
        "        INNER JOIN files f ON f.id = t.file_id\n"
        "        WHERE t.album_id = ?1\n"
        "          AND t.status = 'present'\n"
        "          AND f.status = 'present'\n"
        "        ORDER BY f.id");
    if (!statement) return std::move(statement).error();
    if (auto bound = statement->bind_all(album_id); !bound) return std::move(bound).error();
    auto rows = sql::collect<Candidate>(*statement, [](const sqlite::Statement& s) -> Result<Candidate> {
      Candidate c;
      if (auto read = s.read_all_checked(c.file_id, c.folder_id, c.absolute_path); !read) {
        return std::move(read).error();
      }
      return c;
    });
    if (!rows) return std::move(rows).error();
    candidates = std::move(*rows);
  }
  ForceRetagQueued queued;
  if (candidates.empty()) return queued;

  // Registered before the jobs exist, so that a worker taking one finds the album's paths.
  scanner::tags::FolderGate& gate = library.inner()->folder_gate;
  gate.reset_folder_consensus_cache();
  for (const auto& c : candidates) gate.register_walked_audio_file(c.absolute_path);

  DbConnectionGuard db = library.connection();
  const std::string now = catalogue_now_text();
  auto transaction = sqlite::Transaction::begin(*db);
  if (!transaction) return std::move(transaction).error();
  for (const auto& c : candidates) {
    if (auto removed = db->execute(
            "DELETE FROM scan_jobs WHERE file_id = ?1 AND job_type = 'read_tags'", c.file_id);
        !removed) {
      return std::move(removed).error();
    }
    if (auto inserted = db->execute(
            "INSERT INTO scan_jobs(folder_id, file_id, file_path, job_type, status, created_at, "
            "updated_at)\n"
            "        VALUES (?1, ?2, ?3, 'read_tags', 'pending', ?4, ?4) ON CONFLICT DO NOTHING",
            c.folder_id, c.file_id, c.absolute_path, now);
        !inserted) {
      return std::move(inserted).error();
    }
    if (std::find(queued.folder_ids.begin(), queued.folder_ids.end(), c.folder_id) ==
        queued.folder_ids.end()) {
      queued.folder_ids.push_back(c.folder_id);
    }
  }
  if (auto committed = transaction->commit(); !committed) return std::move(committed).error();
  queued.files = candidates.size();
  tracing::emit(tracing::Level::Info, "corvane_local::scanner",
                "reread_album: queued tag re-read for album files only",
                {{"album_id", album_id},
                 {"files", queued.files},
                 {"folders", queued.folder_ids.size()}});
  return queued;
}

}  // namespace corvane::local::album_retag
