#include "corvane-local/scanner/content_relink.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <span>
#include <vector>

#include "common/ascii.hpp"
#include "corvane-local/clock_text.hpp"
#include "common/blake3.hpp"
#include "common/hash.hpp"
#include "common/tracing.hpp"
#include "corvane-local/db/sql_util.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/paths.hpp"
#include "corvane-local/scan_skips/scan_skips.hpp"
#include "corvane-local/scanner/file_catalog.hpp"
#include "corvane-local/scanner/session.hpp"

namespace corvane::local::scanner::content_relink {


namespace {

constexpr std::string_view kTarget = "corvane_local::scanner::content_relink";

// The digest budget of one scan session; beyond it single name matches are taken by name.
constexpr std::uint64_t kHashFilesBudget = 400;
constexpr std::uint64_t kHashBytesBudget = 256ull * 1024 * 1024;
constexpr std::size_t kHashChunkBytes = 64 * 1024;
constexpr auto kHashTimeLimit = std::chrono::seconds(8);

Result<std::vector<RelinkCandidate>> read_candidates(sqlite::Statement& statement) {
  return sql::collect<RelinkCandidate>(
      statement, [](const sqlite::Statement& s) -> Result<RelinkCandidate> {
        RelinkCandidate c;
        if (auto read = s.read_all_checked(c.id, c.file_name, c.size_bytes, c.content_hash,
                                           c.absolute_path, c.status);
            !read) {
          return std::move(read).error();
        }
        return c;
      });
}

Status relink_onto(sqlite::Database& db, std::int64_t old_id, std::int64_t folder_id,
                   const NewFileRecord& file) {
  RelinkUpdate update;
  update.file_id = old_id;
  update.folder_id = folder_id;
  update.absolute_path = file.absolute_path;
  update.relative_path = file.relative_path;
  update.file_name = file.file_name;
  update.extension = file.extension;
  update.size_bytes = file.size_bytes;
  update.modified_at = file.modified_at;
  update.timestamp = file.scan_time;
  return apply_relink_update(db, update);
}

Result<std::string> digest_file_within_budget(ScanSession& session, const std::string& path) {
  if (session.hash_files.load() >= kHashFilesBudget || session.hash_bytes.load() >= kHashBytesBudget) {
    return Error("relink hash budget exhausted");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("relink hash open failed: " + path);
  blake3::Hasher hasher;
  std::vector<char> chunk(kHashChunkBytes);
  std::uint64_t hashed = 0;
  const auto started = std::chrono::steady_clock::now();
  while (true) {
    if (std::chrono::steady_clock::now() - started > kHashTimeLimit) {
      return Error("relink hash timed out");
    }
    if (session.hash_bytes.load() + hashed > kHashBytesBudget - 1) {
      return Error("relink hash budget exhausted");
    }
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (in.bad()) return Error("relink hash read failed: " + path);
    if (got > 0) {
      hasher.update(std::string_view(chunk.data(), got));
      hashed += got;
    }
    if (in.eof()) break;
  }
  session.hash_bytes.fetch_add(hashed);
  session.hash_files.fetch_add(1);
  const auto digest = hasher.finalize();
  return hash::to_hex(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

std::optional<std::string> digest_candidate_file(ScanSession& session, const std::string& path) {
  auto digest = digest_file_within_budget(session, path);
  if (!digest) return std::nullopt;
  return std::move(*digest);
}

std::string ambiguity_detail(std::size_t matches) {
  return "moved? multiple matches (" + std::to_string(matches) + ") — not guessing";
}

}  // namespace

std::string_view reason_name(RelinkReason reason) {
  switch (reason) {
    case RelinkReason::UniqueSizeMtime: return "UniqueSizeMtime";
    case RelinkReason::UniqueSizeName: return "UniqueSizeName";
    case RelinkReason::HashMatch: return "HashMatch";
  }
  return "UniqueSizeName";
}

bool candidate_looks_relocated(const RelinkCandidate& candidate) {
  if (candidate.status == "missing") return true;
  struct stat info {};
  return ::stat(candidate.absolute_path.c_str(), &info) != 0;
}

Result<std::optional<std::int64_t>> relink_unique_size_mtime(sqlite::Database& db, ScanSession& session,
                                                             std::int64_t folder_id,
                                                             const NewFileRecord& file) {
  const std::string key = paths::canonical_path_key(file.absolute_path);
  auto statement = db.prepare(
      "SELECT id, absolute_path, status FROM files "
      "WHERE folder_id = ?1 AND size_bytes = ?2 AND modified_at = ?3 "
      "AND status IN ('missing', 'present') "
      "AND (path_key IS NULL OR path_key != ?5) AND absolute_path != ?4");
  if (!statement) return std::move(statement).error();
  if (auto bound = statement->bind_all(folder_id, file.size_bytes, file.modified_at,
                                       file.absolute_path, key);
      !bound) {
    return std::move(bound).error();
  }
  auto rows = sql::collect<RelinkCandidate>(
      *statement, [](const sqlite::Statement& s) -> Result<RelinkCandidate> {
        RelinkCandidate c;
        if (auto read = s.read_all_checked(c.id, c.absolute_path, c.status); !read) {
          return std::move(read).error();
        }
        return c;
      });
  if (!rows) return std::move(rows).error();
  std::vector<std::int64_t> relocated;
  for (const auto& row : *rows) {
    if (candidate_looks_relocated(row)) relocated.push_back(row.id);
  }
  if (relocated.size() != 1) return std::optional<std::int64_t>();
  if (auto moved = relink_onto(db, relocated.front(), folder_id, file); !moved) {
    return std::move(moved).error();
  }
  session.relinked.fetch_add(1);
  tracing::emit(tracing::Level::Debug, kTarget, "size+mtime unique relink",
                {{"file_id", relocated.front()},
                 {"path", file.absolute_path},
                 tracing::Field::debug("reason", reason_name(RelinkReason::UniqueSizeMtime))});
  return std::optional<std::int64_t>(relocated.front());
}

Result<std::optional<std::pair<std::int64_t, RelinkReason>>> relink_by_content_identity(
    sqlite::Database& db, ScanSession& session, std::int64_t folder_id, const NewFileRecord& file) {
  using Outcome = std::optional<std::pair<std::int64_t, RelinkReason>>;
  const std::string key = paths::canonical_path_key(file.absolute_path);
  // Only rows of the same size and name can be this file moved; the name is compared ignoring
  // ASCII case (NOCASE), so the folder's index on size and name answers directly.
  auto statement = db.prepare(
      "SELECT id, file_name, size_bytes, content_hash, absolute_path, status FROM files "
      "WHERE folder_id = ?1 AND size_bytes = ?2 AND file_name = ?5 COLLATE NOCASE "
      "AND status IN ('missing', 'present') "
      "AND (path_key IS NULL OR path_key != ?4) AND absolute_path != ?3 "
      "ORDER BY CASE status WHEN 'missing' THEN 0 ELSE 1 END, id");
  if (!statement) return std::move(statement).error();
  if (auto bound = statement->bind_all(folder_id, file.size_bytes, file.absolute_path, key, file.file_name);
      !bound) {
    return std::move(bound).error();
  }
  auto rows = read_candidates(*statement);
  if (!rows) return std::move(rows).error();
  std::vector<std::int64_t> matches;
  for (const auto& row : *rows) {
    // The name test first: it is free, while the relocation test reads the disk for every
    // present candidate, and a folder holds many files of one size.
    if (ascii::iequals(row.file_name, file.file_name) && candidate_looks_relocated(row)) {
      matches.push_back(row.id);
    }
  }
  if (matches.empty()) return Outcome();
  if (matches.size() > 1) {
    if (auto skipped = scan_skips::insert_scan_skip_on_connection(
            db, std::nullopt, file.absolute_path, "moved_ambiguous",
            ambiguity_detail(matches.size()), scan_skips::ScanSkipCategory::Other);
        !skipped) {
      return std::move(skipped).error();
    }
    tracing::emit(tracing::Level::Info, kTarget, "content-identity relink refused — ambiguous match",
                  {{"path", file.absolute_path}, {"candidates", matches.size()}});
    return Outcome();
  }
  if (auto moved = relink_onto(db, matches.front(), folder_id, file); !moved) {
    return std::move(moved).error();
  }
  session.relinked.fetch_add(1);
  tracing::emit(tracing::Level::Info, kTarget, "content-identity relink — preserved file/track identity",
                {{"file_id", matches.front()},
                 {"path", file.absolute_path},
                 tracing::Field::debug("reason", reason_name(RelinkReason::UniqueSizeName))});
  return Outcome(std::make_pair(matches.front(), RelinkReason::UniqueSizeName));
}

Result<std::uint64_t> relink_orphaned_identities(const LocalLibrary& library,
                                                 std::int64_t folder_id) {
  struct MissingRow {
    std::int64_t id = 0;
    std::string absolute_path;
    std::int64_t size_bytes = 0;
    std::string file_name;
    std::optional<std::string> content_hash;
  };
  struct PresentRow {
    RelinkCandidate candidate;
    std::string relative_path;
    std::string extension;
    std::string modified_at;
  };
  std::vector<MissingRow> missing;
  {
    auto reader = library.read_connection();
    auto statement = reader->prepare(
        "SELECT id, absolute_path, size_bytes, file_name, content_hash FROM files "
        "WHERE folder_id = ?1 AND status = 'missing' ORDER BY id");
    if (!statement) return std::move(statement).error();
    if (auto bound = statement->bind_all(folder_id); !bound) return std::move(bound).error();
    auto rows = sql::collect<MissingRow>(*statement, [](const sqlite::Statement& s) -> Result<MissingRow> {
      MissingRow m;
      if (auto read = s.read_all_checked(m.id, m.absolute_path, m.size_bytes, m.file_name,
                                         m.content_hash);
          !read) {
        return std::move(read).error();
      }
      return m;
    });
    if (!rows) return std::move(rows).error();
    missing = std::move(*rows);
  }
  const std::string now = catalogue_now_text();
  std::uint64_t merged = 0;
  for (const MissingRow& m : missing) {
    std::vector<PresentRow> present;
    {
      auto reader = library.read_connection();
      auto statement = reader->prepare(
          "SELECT id, file_name, size_bytes, content_hash, absolute_path, relative_path, extension, "
          "modified_at FROM files "
          "WHERE folder_id = ?1 AND status = 'present' AND size_bytes = ?2 AND id != ?3 "
          "AND file_name = ?4 COLLATE NOCASE ORDER BY id");
      if (!statement) return std::move(statement).error();
      if (auto bound = statement->bind_all(folder_id, m.size_bytes, m.id, m.file_name); !bound) {
        return std::move(bound).error();
      }
      auto rows = sql::collect<PresentRow>(*statement, [](const sqlite::Statement& s) -> Result<PresentRow> {
        PresentRow p;
        p.candidate.status = "present";
        if (auto read = s.read_all_checked(p.candidate.id, p.candidate.file_name,
                                           p.candidate.size_bytes, p.candidate.content_hash,
                                           p.candidate.absolute_path, p.relative_path,
                                           p.extension, p.modified_at);
            !read) {
          return std::move(read).error();
        }
        return p;
      });
      if (!rows) return std::move(rows).error();
      present = std::move(*rows);
    }
    std::vector<const PresentRow*> name_matches;
    for (const auto& p : present) {
      if (ascii::iequals(p.candidate.file_name, m.file_name)) name_matches.push_back(&p);
    }
    if (name_matches.empty()) continue;
    const PresentRow* chosen = nullptr;
    RelinkReason reason = RelinkReason::UniqueSizeName;
    if (name_matches.size() == 1) {
      const PresentRow* only = name_matches.front();
      const auto& hash = only->candidate.content_hash;
      if (!m.content_hash) {
        chosen = only;
      } else if (hash) {
        if (*hash != *m.content_hash) continue;
        chosen = only;
        reason = RelinkReason::HashMatch;
      } else if (auto digest = digest_candidate_file(library.scan_session(), only->candidate.absolute_path)) {
        if (*digest != *m.content_hash) continue;
        chosen = only;
        reason = RelinkReason::HashMatch;
      } else {
        // No digest within the budget: a unique size and name is the evidence left.
        chosen = only;
      }
    } else if (m.content_hash) {
      std::vector<const PresentRow*> equal;
      for (const PresentRow* p : name_matches) {
        if (p->candidate.content_hash && *p->candidate.content_hash == *m.content_hash) {
          equal.push_back(p);
        }
      }
      if (equal.size() == 1) {
        chosen = equal.front();
        reason = RelinkReason::HashMatch;
      }
    }
    DbConnectionGuard db = library.connection();
    auto transaction = sqlite::Transaction::begin(*db);
    if (!transaction) return std::move(transaction).error();
    if (!chosen) {
      if (auto skipped = scan_skips::insert_scan_skip_on_connection(
              *db, std::nullopt, m.absolute_path, "moved_ambiguous",
              ambiguity_detail(name_matches.size()), scan_skips::ScanSkipCategory::Other);
          !skipped) {
        return std::move(skipped).error();
      }
      if (auto committed = transaction->commit(); !committed) return std::move(committed).error();
      continue;
    }
    if (auto removed = db->execute("DELETE FROM files WHERE id = ?1", chosen->candidate.id); !removed) {
      return std::move(removed).error();
    }
    RelinkUpdate update;
    update.file_id = m.id;
    update.folder_id = folder_id;
    update.absolute_path = chosen->candidate.absolute_path;
    update.relative_path = chosen->relative_path;
    update.file_name = chosen->candidate.file_name;
    update.extension = chosen->extension;
    update.size_bytes = chosen->candidate.size_bytes;
    update.modified_at = chosen->modified_at;
    update.timestamp = now;
    if (auto moved = apply_relink_update(*db, update); !moved) return std::move(moved).error();
    if (auto resolved = db->execute(
            "UPDATE scan_skips SET resolved_at = ?1 WHERE file_path = ?2 AND resolved_at IS NULL",
            now, m.absolute_path);
        !resolved) {
      return std::move(resolved).error();
    }
    if (auto committed = transaction->commit(); !committed) return std::move(committed).error();
    library.scan_session().relinked.fetch_add(1);
    ++merged;
    tracing::emit(tracing::Level::Info, kTarget,
                  "content-identity backfill merged missing identity onto new path",
                  {{"missing_id", m.id},
                   {"present_id", chosen->candidate.id},
                   {"dest", chosen->candidate.absolute_path},
                   tracing::Field::debug("reason", reason_name(reason))});
  }
  return merged;
}

Result<std::uint64_t> relink_orphaned_identities_all_folders(const LocalLibrary& library) {
  std::vector<std::int64_t> folder_ids;
  {
    auto reader = library.read_connection();
    auto statement = reader->prepare("SELECT id FROM folders WHERE enabled = 1");
    if (!statement) return std::move(statement).error();
    auto ids = sql::collect<std::int64_t>(
        *statement, [](const sqlite::Statement& s) { return s.read<std::int64_t>(0); });
    if (!ids) return std::move(ids).error();
    folder_ids = std::move(*ids);
  }
  std::uint64_t total = 0;
  for (std::int64_t folder_id : folder_ids) {
    auto merged = relink_orphaned_identities(library, folder_id);
    if (!merged) return merged;
    total = *merged > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + *merged;
  }
  return total;
}

std::uint64_t relinked_this_scan(const ScanSession& session) { return session.relinked.load(); }

}  // namespace corvane::local::scanner::content_relink
