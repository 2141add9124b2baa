// Content-hash jobs: the BLAKE3 digest of one file's whole content into files.content_hash.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "corvane-local/clock_text.hpp"
#include "common/blake3.hpp"
#include "corvane-local/error.hpp"
#include "corvane-local/io.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/paths.hpp"

namespace corvane::local {
namespace {

constexpr auto kReadLimit = std::chrono::seconds(120);
constexpr std::string_view kMissingHashJobFile = "<missing hash job file>";

// Reads the whole file and digests it as it goes; the digest equals BLAKE3 of the content.
Result<std::string> digest_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(std::strerror(errno));
  blake3::Hasher hasher;
  std::vector<std::uint8_t> buffer(1 << 16);
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      return Error(std::strerror(saved));
    }
    if (got == 0) break;
    hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
  }
  ::close(fd);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t byte : hasher.finalize()) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0xF];
  }
  return hex;
}

Result<std::string> path_for_id(sqlite::Database& db, std::int64_t id) {
  auto statement = db.prepare("SELECT absolute_path FROM files WHERE id = ?1");
  if (!statement) return std::move(statement).error();
  if (auto s = statement->bind_all(id); !s) return std::move(s).error();
  auto row = statement->step();
  if (!row) return std::move(row).error();
  if (!*row) return Error(std::string(sqlite::kNoRowsText), std::string(sqlite::kNoRowsCode));
  return statement->read<std::string>(0);
}

Result<std::int64_t> id_for_path(sqlite::Database& db, const std::string& path) {
  auto statement = db.prepare(
      "SELECT id FROM files WHERE path_key = ?1 OR (path_key IS NULL AND absolute_path = ?2) "
      "OR absolute_path = ?2 ORDER BY CASE WHEN path_key = ?1 THEN 0 ELSE 1 END, id LIMIT 1");
  if (!statement) return std::move(statement).error();
  if (auto s = statement->bind_all(paths::canonical_path_key(path), path); !s) {
    return std::move(s).error();
  }
  auto row = statement->step();
  if (!row) return std::move(row).error();
  if (!*row) return Error(std::string(sqlite::kNoRowsText), std::string(sqlite::kNoRowsCode));
  return statement->read<std::int64_t>(0);
}

struct FileRef {
  std::string path;
  std::int64_t id = 0;
};

// Paths are used exactly as the catalogue stores them: on this platform blanks and
// backslashes are part of a file's name.
template <typename TakeConnection>
Result<FileRef> find_file(std::optional<std::int64_t> file_id,
                          const std::optional<std::string>& file_path, TakeConnection take) {
  if (file_id) {
    auto db = take();
    auto path = path_for_id(*db, *file_id);
    if (!path) return std::move(path).error();
    return FileRef{std::move(*path), *file_id};
  }
  if (file_path) {
    auto db = take();
    auto id = id_for_path(*db, *file_path);
    if (!id) return std::move(id).error();
    return FileRef{*file_path, *id};
  }
  return errors::invalid_path(std::string(kMissingHashJobFile));
}

Result<std::string> bounded_digest(const std::string& path) {
  auto digest = io::run_with_timeout<std::string>(kReadLimit, [path] { return digest_file(path); });
  if (!digest) return errors::io(path, digest.error().message);
  return digest;
}

}  // namespace

Status LocalLibrary::hash_file_for_job(std::optional<std::int64_t> file_id,
                                       const std::optional<std::string>& file_path,
                                       const jobs::ClaimedJob* job) const {
  auto file = find_file(file_id, file_path, [this] { return connection(); });
  if (!file) return std::move(file).error();
  auto digest = bounded_digest(file->path);
  if (!digest) return std::move(digest).error();
  DbConnectionGuard db = connection();
  if (job == nullptr) return persist_hash_on_connection(*db, file->id, *digest);
  // A processor that gave up on this job (its time limit passed) may have put it back; the
  // digest is then stored by whichever claim holds the job now, not by this late worker.
  auto updated = db->execute(
      "UPDATE files SET content_hash = ?2, updated_at = ?3 WHERE id = ?1 AND EXISTS ("
      "SELECT 1 FROM scan_jobs WHERE id = ?4 AND status = 'running' AND claim_token = ?5)",
      file->id, *digest, catalogue_now_text(), job->id, job->claim_token);
  if (!updated) return std::move(updated).error();
  return {};
}

Result<LocalLibrary::HashedFile> LocalLibrary::hash_file_bytes_for_job_io(
    std::optional<std::int64_t> file_id, const std::optional<std::string>& file_path) const {
  auto file = find_file(file_id, file_path, [this] { return read_connection(); });
  if (!file) return std::move(file).error();
  auto digest = bounded_digest(file->path);
  if (!digest) return std::move(digest).error();
  return HashedFile{file->path, file->id, std::move(*digest)};
}

Status LocalLibrary::persist_hash_on_connection(sqlite::Database& db, std::int64_t file_id,
                                                std::string_view digest) {
  auto updated = db.execute("UPDATE files SET content_hash = ?2, updated_at = ?3 WHERE id = ?1",
                            file_id, digest, catalogue_now_text());
  if (!updated) return std::move(updated).error();
  return {};
}

}  // namespace corvane::local
