#include "corvane-local/artwork/job.hpp"

#include <chrono>

#include "corvane-local/artwork/embedded.hpp"
#include "corvane-local/artwork/folder_sidecar.hpp"
#include "corvane-local/artwork/source_roots.hpp"
#include "corvane-local/error.hpp"
#include "corvane-local/io.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/paths.hpp"

namespace corvane::local::artwork {
namespace {

constexpr auto kProbeLimit = std::chrono::seconds(120);
constexpr auto kWriteDeadline = std::chrono::seconds(30);
constexpr auto kWriteSlice = std::chrono::milliseconds(50);

}  // namespace

Result<ResolvedArtworkJob> resolve_artwork_job(const LocalLibrary& engine,
                                               std::optional<std::int64_t> file_id,
                                               const std::optional<std::string>& path) {
  if (!file_id && !path) return errors::invalid_path("<missing artwork job file>");
  auto read = engine.read_connection();
  sqlite::Database& db = *read;
  Result<sqlite::Statement> statement =
      file_id ? db.prepare(
                    "SELECT f.absolute_path, f.id, t.album_id FROM files f "
                    "LEFT JOIN tracks t ON t.file_id = f.id WHERE f.id = ?1 LIMIT 1")
              : db.prepare(
                    "SELECT ?2, f.id, t.album_id FROM files f "
                    "LEFT JOIN tracks t ON t.file_id = f.id "
                    "WHERE f.path_key = ?1 OR (f.path_key IS NULL AND f.absolute_path = ?2) "
                    "OR f.absolute_path = ?2 "
                    "ORDER BY CASE WHEN f.path_key = ?1 THEN 0 ELSE 1 END, f.id LIMIT 1");
  if (!statement) return std::move(statement).error();
  Status bound = file_id ? statement->bind_all(*file_id)
                         : statement->bind_all(paths::canonical_path_key(*path), *path);
  if (!bound) return std::move(bound).error();
  auto row = statement->step();
  if (!row) return std::move(row).error();
  if (!*row) return Error(std::string(sqlite::kNoRowsText), std::string(sqlite::kNoRowsCode));
  auto probed = statement->read<std::string>(0);
  if (!probed) return std::move(probed).error();
  return ResolvedArtworkJob{std::move(*probed), statement->get_int64(1),
                            statement->get<std::optional<std::int64_t>>(2)};
}

Result<std::optional<ArtworkPersistPlan>> prepare_artwork_for_job_io(
    const LocalLibrary& engine, std::optional<std::int64_t> file_id,
    const std::optional<std::string>& path) {
  auto job = resolve_artwork_job(engine, file_id, path);
  if (!job) return std::move(job).error();
  if (!job->album_id) return std::optional<ArtworkPersistPlan>();
  {
    auto read = engine.read_connection();
    auto has_artwork = (*read).query_one<bool>(
        "SELECT artwork_id IS NOT NULL FROM albums WHERE id = ?1", *job->album_id);
    if (!has_artwork) return std::move(has_artwork).error();
    if (*has_artwork) return std::optional<ArtworkPersistPlan>();
  }
  auto roots = source_roots::library_folder_paths(engine);
  if (!roots) return std::move(roots).error();
  // The probe may run on past its limit: it keeps the warnings it records into.
  auto candidate = io::run_with_timeout<std::optional<ArtworkCandidate>>(
      kProbeLimit, [probed = job->probed_path, roots = std::move(*roots),
                    warnings = scanner::shared_tag_warnings(engine.inner()->scan_session)]()
                       -> Result<std::optional<ArtworkCandidate>> {
        auto embedded = embedded_artwork(probed, *warnings);
        if (embedded && embedded->has_value()) return embedded;
        return folder_sidecar::probe_folder_sidecar_art(probed, roots, *warnings);
      });
  if (!candidate) return errors::tag_read(job->probed_path, candidate.error().message);
  if (!candidate->has_value()) return std::optional<ArtworkPersistPlan>();
  auto prepared = prepare_persisted_artwork_io_from_candidate(engine, **candidate);
  if (!prepared) return std::move(prepared).error();
  return std::optional<ArtworkPersistPlan>(ArtworkPersistPlan{std::move(*prepared), *job->album_id});
}

Status extract_artwork_for_job(const LocalLibrary& engine, std::optional<std::int64_t> file_id,
                               const std::optional<std::string>& path) {
  auto plan = prepare_artwork_for_job_io(engine, file_id, path);
  if (!plan) return std::move(plan).error();
  if (!plan->has_value()) return {};
  const auto deadline = std::chrono::steady_clock::now() + kWriteDeadline;
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      io::log_write_mutex_busy_after(engine.scan_session(), 30000);
      return {};
    }
    const auto slice = std::min<std::chrono::nanoseconds>(deadline - now, kWriteSlice);
    auto guard = engine.try_connection_for_at(slice);
    if (!guard) continue;
    auto transaction = sqlite::Transaction::begin(guard->db());
    if (!transaction) return std::move(transaction).error();
    if (auto persisted = persist_artwork_on_connection(guard->db(), **plan); !persisted) {
      (void)transaction->rollback();
      return persisted;
    }
    return transaction->commit();
  }
}

}  // namespace corvane::local::artwork
