#include "corvane-local/scanner/freshness.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "corvane-local/clock_text.hpp"
#include "common/blake3.hpp"
#include "common/json.hpp"
#include "common/tracing.hpp"
#include "corvane-local/config.hpp"
#include "corvane-local/error.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/paths.hpp"
#include "corvane-local/scanner/change_detection.hpp"
#include "corvane-local/scanner/mtime_tolerance.hpp"
#include "corvane-local/scanner/recovery_mark.hpp"

namespace corvane::local::scanner::freshness {
namespace {

constexpr std::string_view kTarget = "corvane_local::freshness";
constexpr std::int64_t kSampleFiles = 32;
constexpr std::size_t kMaxSnapshotBytes = 64 * 1024;

std::string meta_key(std::int64_t folder_id) { return "scan_fingerprint:" + std::to_string(folder_id); }
std::string run_incomplete_key(std::int64_t folder_id) {
  return "scan_run_incomplete:" + std::to_string(folder_id);
}

std::string time_text(const timespec& at) {
  const auto since_epoch = std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec);
  return catalogue_time_text(time::SystemTime(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch)));
}

std::string errno_text(int code) { return std::error_code(code, std::system_category()).message(); }

Result<std::string> root_modified_text(const std::string& root) {
  struct stat info {};
  if (::stat(root.c_str(), &info) != 0) return errors::io(root, errno_text(errno));
  return time_text(info.st_mtim);
}

Result<std::int64_t> count_for_folder(const LocalLibrary& library, std::string_view sql,
                                      std::int64_t folder_id) {
  auto reader = library.read_connection();
  return reader->query_one<std::int64_t>(sql, folder_id);
}

Result<std::optional<std::string>> latest_run_status(const LocalLibrary& library,
                                                     std::int64_t folder_id) {
  auto reader = library.read_connection();
  return reader->query_optional<std::string>(
      "SELECT status FROM scan_runs WHERE folder_id = ?1 ORDER BY id DESC LIMIT 1", folder_id);
}

// The walk scope from the stored directory tree; `drop_root` leaves out a change of the root
// directory itself. None when no tree is stored or (with drop_root) nothing else changed.
Result<std::optional<FreshnessDecision>> scope_from_tree(const LocalLibrary& library,
                                                         std::int64_t folder_id,
                                                         const std::string& root, bool drop_root) {
  auto stored = change_detection::load_stored_dir_tree(library, folder_id);
  // A damaged tree cannot say which subtrees changed, so all of them may have.
  if (!stored && stored.error().code == error_code::kMigration) return std::optional<FreshnessDecision>(FullWalk{});
  if (!stored) return std::move(stored).error();
  if (!*stored) return std::optional<FreshnessDecision>();
  auto changed = change_detection::find_changed_subtree_roots(root, **stored);
  if (!changed) return std::move(changed).error();
  std::vector<std::filesystem::path> roots = std::move(*changed);
  if (drop_root) {
    const std::filesystem::path root_path(root);
    std::erase_if(roots, [&](const std::filesystem::path& p) {
      return p.lexically_normal() == root_path.lexically_normal() ||
             (p / "").lexically_normal() == (root_path / "").lexically_normal();
    });
    if (roots.empty()) return std::optional<FreshnessDecision>();
  }
  if (roots.empty()) return std::optional<FreshnessDecision>(FullWalk{});
  const std::size_t dirs = (**stored).dirs().size();
  if (dirs == 0 || static_cast<double>(roots.size()) / static_cast<double>(dirs) > 0.5) {
    return std::optional<FreshnessDecision>(FullWalk{});
  }
  return std::optional<FreshnessDecision>(IncrementalWalk{std::move(roots)});
}

// After files left the catalogue: a fresh snapshot; its failures only cost the refresh.
void recapture(const LocalLibrary& library, std::int64_t folder_id, const std::string& root) {
  auto snapshot = capture_source_freshness(library, folder_id, root);
  if (snapshot) (void)store_source_freshness(library, folder_id, *snapshot);
}

}  // namespace

std::string_view decision_label(const FreshnessDecision& decision) {
  if (std::holds_alternative<Unchanged>(decision)) return "unchanged";
  if (std::holds_alternative<FullWalk>(decision)) return "full_walk";
  return "incremental_walk";
}

std::string encode_snapshot(const SourceFreshnessSnapshot& snapshot) {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["root_modified_at"] = snapshot.root_modified_at;
  document["present_file_count"] = snapshot.present_file_count;
  document["sample_digest"] = snapshot.sample_digest;
  document["recorded_at"] = snapshot.recorded_at;
  return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<SourceFreshnessSnapshot> decode_snapshot(std::string_view text) {
  auto document = json::parse_strict(text, kMaxSnapshotBytes);
  if (!document) return std::move(document).error();
  if (!document->is_object()) return Error("expected struct SourceFreshnessSnapshot");
  SourceFreshnessSnapshot snapshot;
  for (const char* name : {"root_modified_at", "present_file_count", "sample_digest", "recorded_at"}) {
    if (!document->contains(name)) return Error(std::string("missing field `") + name + "`");
  }
  const auto& count = (*document)["present_file_count"];
  if (!count.is_number_integer()) {
    return Error("invalid type for `present_file_count`: expected i64");
  }
  snapshot.present_file_count = count.get<std::int64_t>();
  for (auto [name, out] : {std::pair<const char*, std::string*>{"root_modified_at", &snapshot.root_modified_at},
                           {"sample_digest", &snapshot.sample_digest},
                           {"recorded_at", &snapshot.recorded_at}}) {
    const auto& value = (*document)[name];
    if (!value.is_string()) return Error(std::string("invalid type for `") + name + "`: expected a string");
    *out = value.get<std::string>();
  }
  return snapshot;
}

Status store_source_freshness(const LocalLibrary& library, std::int64_t folder_id,
                              const SourceFreshnessSnapshot& snapshot) {
  const std::string value = encode_snapshot(snapshot);
  DbConnectionGuard db = library.connection();
  auto stored = db->execute(
      "INSERT INTO library_meta(key, value) VALUES (?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      meta_key(folder_id), value);
  if (!stored) return std::move(stored).error();
  return {};
}

Result<std::optional<SourceFreshnessSnapshot>> load_stored_freshness(const LocalLibrary& library,
                                                                    std::int64_t folder_id) {
  std::optional<std::string> value;
  {
    auto reader = library.read_connection();
    auto row = reader->query_optional<std::string>("SELECT value FROM library_meta WHERE key = ?1",
                                                    meta_key(folder_id));
    if (!row) return std::move(row).error();
    value = std::move(*row);
  }
  if (!value) return std::optional<SourceFreshnessSnapshot>();
  auto snapshot = decode_snapshot(*value);
  if (!snapshot) {
    return errors::migration("invalid scan fingerprint JSON for folder " + std::to_string(folder_id) +
                             ": " + snapshot.error().message);
  }
  return std::optional<SourceFreshnessSnapshot>(std::move(*snapshot));
}

Result<std::optional<std::string>> last_verified_at(const LocalLibrary& library,
                                                    std::int64_t folder_id) {
  auto stored = load_stored_freshness(library, folder_id);
  if (!stored) return std::move(stored).error();
  if (!*stored) return std::optional<std::string>();
  return std::optional<std::string>((*stored)->recorded_at);
}

Status touch_source_last_verified(const LocalLibrary& library, std::int64_t folder_id) {
  auto stored = load_stored_freshness(library, folder_id);
  if (!stored) return std::move(stored).error();
  if (!*stored) return {};
  SourceFreshnessSnapshot snapshot = std::move(**stored);
  snapshot.recorded_at = catalogue_now_text();
  return store_source_freshness(library, folder_id, snapshot);
}

Status mark_scan_run_incomplete(const LocalLibrary& library, std::int64_t folder_id) {
  DbConnectionGuard db = library.connection();
  auto stored = db->execute(
      "INSERT INTO library_meta(key, value) VALUES (?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      run_incomplete_key(folder_id), catalogue_now_text());
  if (!stored) return std::move(stored).error();
  return {};
}

Status clear_scan_run_incomplete(const LocalLibrary& library, std::int64_t folder_id) {
  DbConnectionGuard db = library.connection();
  auto removed = db->execute("DELETE FROM library_meta WHERE key = ?1", run_incomplete_key(folder_id));
  if (!removed) return std::move(removed).error();
  return {};
}

Result<bool> scan_run_incomplete(const LocalLibrary& library, std::int64_t folder_id) {
  auto reader = library.read_connection();
  return reader->query_one<bool>("SELECT EXISTS (SELECT 1 FROM library_meta WHERE key = ?1)",
                                 run_incomplete_key(folder_id));
}

Result<std::int64_t> present_file_count(const LocalLibrary& library, std::int64_t folder_id) {
  return count_for_folder(
      library, "SELECT COUNT(*) FROM files WHERE folder_id = ?1 AND status = 'present'", folder_id);
}

Result<std::int64_t> count_unresolved_non_terminal_scan_skips(const LocalLibrary& library,
                                                              std::int64_t folder_id) {
  // From the open skips to their files by path (CROSS JOIN keeps that order, the folder test
  // takes no index): the other way round reads every file of the folder at each unforced scan.
  return count_for_folder(library,
                          "SELECT COUNT(*) FROM scan_skips ss "
                          "CROSS JOIN files f ON f.absolute_path = ss.file_path OR f.path_key = ss.file_path "
                          "WHERE +f.folder_id = ?1 AND ss.resolved_at IS NULL "
                          "AND ss.reason_code NOT IN ('tag_parse_parked')",
                          folder_id);
}

Result<bool> scan_work_blocks_source_freshness(const LocalLibrary& library, std::int64_t folder_id) {
  auto pending = count_for_folder(library,
                                  "SELECT COUNT(*) FROM scan_jobs WHERE folder_id = ?1 "
                                  "AND job_type = 'read_tags' AND (status = 'pending' OR status = 'running')",
                                  folder_id);
  if (!pending) return std::move(pending).error();
  if (*pending > 0) return true;
  // With no tag read open, a folder the recovery mark names has no stranded file.
  bool marked_clear = false;
  {
    auto reader = library.read_connection();
    marked_clear = recovery_mark::folders_clear(*reader, {folder_id}).value_or(false);
  }
  auto stranded = marked_clear ? Result<std::int64_t>(std::int64_t{0}) : count_for_folder(library,
                                   "SELECT COUNT(*) FROM files f WHERE f.folder_id = ?1 "
                                   "AND f.status = 'present' "
                                   "AND NOT EXISTS (SELECT 1 FROM tracks t WHERE t.file_id = f.id) "
                                   "AND NOT EXISTS (SELECT 1 FROM staged_tags st WHERE st.file_id = f.id)",
                                   folder_id);
  if (!stranded) return std::move(stranded).error();
  if (*stranded > 0) return true;
  auto skips = count_unresolved_non_terminal_scan_skips(library, folder_id);
  if (!skips) return std::move(skips).error();
  return *skips > 0;
}

namespace {

// The digest of the sampled files, and how many of them the sampler set aside as gone.
struct SampledDigest {
  std::string digest;
  std::size_t set_aside = 0;
};

Result<SampledDigest> sample_folder(const LocalLibrary& library, std::int64_t folder_id, const std::string& root) {
  struct Sampled {
    std::int64_t id = 0;
    std::string path;
    std::int64_t size_bytes = 0;
    std::string modified_at;
  };
  std::vector<Sampled> rows;
  {
    auto reader = library.read_connection();
    auto statement = reader->prepare(
        "SELECT id, absolute_path, size_bytes, modified_at FROM files "
        "WHERE folder_id = ?1 AND status = 'present' ORDER BY id LIMIT ?2");
    if (!statement) return std::move(statement).error();
    if (auto bound = statement->bind_all(folder_id, kSampleFiles); !bound) return std::move(bound).error();
    while (true) {
      auto has_row = statement->step();
      if (!has_row) return std::move(has_row).error();
      if (!*has_row) break;
      Sampled sampled;
      if (auto read = statement->read_all(sampled.id, sampled.path, sampled.size_bytes,
                                          sampled.modified_at);
          !read) {
        return std::move(read).error();
      }
      rows.push_back(std::move(sampled));
    }
  }
  blake3::Hasher hasher;
  std::size_t hashed = 0;
  std::vector<std::pair<std::int64_t, std::string>> missing;
  for (const Sampled& row : rows) {
    struct stat info {};
    if (::stat(row.path.c_str(), &info) != 0) {
      const int code = errno;
      if (code == ENOENT || code == ENOTDIR) {
        missing.emplace_back(row.id, row.path);
        continue;
      }
      return errors::io(row.path, errno_text(code));
    }
    const std::string current_time = time_text(info.st_mtim);
    const auto size = static_cast<std::int64_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size),
                                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    if (size != row.size_bytes) return errors::tag_read(row.path, "freshness sample stat mismatch");
    if (!mtime_tolerance::mtimes_match_for_path(row.modified_at, current_time, row.path) &&
        !config::is_network_library_path(row.path)) {
      return errors::tag_read(row.path, "freshness sample stat mismatch");
    }
    hasher.update(row.path);
    hasher.update("|");
    hasher.update(std::to_string(size));
    hasher.update("|");
    hasher.update(current_time);
    hasher.update("\n");
    ++hashed;
  }
  std::size_t set_aside_files = 0;
  for (const auto& [id, path] : missing) {
    if (!config::is_network_library_path(path)) {
      if (auto set_aside = library.set_aside_missing_file(id, path, "freshness_sample"); !set_aside) {
        return std::move(set_aside).error();
      }
      ++set_aside_files;
      continue;
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      tracing::emit(tracing::Level::Debug, kTarget, "freshness: skip set-aside for likely-offline network path",
                    {{"file_id", id}, {"path", path}});
    }
  }
  if (hashed == 0) hasher.update(paths::utf8_lossy(root));
  const auto digest = hasher.finalize();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t byte : digest) {
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 0x0f]);
  }
  return SampledDigest{std::move(hex), set_aside_files};
}

}  // namespace

Result<std::string> sample_digest_for_folder(const LocalLibrary& library, std::int64_t folder_id,
                                             const std::string& root) {
  auto sampled = sample_folder(library, folder_id, root);
  if (!sampled) return std::move(sampled).error();
  return std::move(sampled->digest);
}

Result<SourceFreshnessSnapshot> capture_source_freshness(const LocalLibrary& library,
                                                         std::int64_t folder_id,
                                                         const std::string& root) {
  SourceFreshnessSnapshot snapshot;
  auto root_time = root_modified_text(root);
  if (!root_time) return std::move(root_time).error();
  snapshot.root_modified_at = std::move(*root_time);
  auto count = present_file_count(library, folder_id);
  if (!count) return std::move(count).error();
  snapshot.present_file_count = *count;
  auto digest = sample_digest_for_folder(library, folder_id, root);
  if (!digest) return std::move(digest).error();
  snapshot.sample_digest = std::move(*digest);
  snapshot.recorded_at = catalogue_now_text();
  return snapshot;
}

Status commit_source_freshness_after_ingest(const LocalLibrary& library, std::int64_t folder_id,
                                            const std::string& root) {
  auto blocked = scan_work_blocks_source_freshness(library, folder_id);
  if (!blocked) return std::move(blocked).error();
  if (*blocked) return {};
  auto snapshot = capture_source_freshness(library, folder_id, root);
  if (!snapshot) return std::move(snapshot).error();
  if (auto stored = store_source_freshness(library, folder_id, *snapshot); !stored) return stored;
  if (auto tree = change_detection::capture_dir_tree_snapshot(root); tree) {
    (void)change_detection::store_dir_tree_snapshot(library, folder_id, std::move(*tree));
  }
  return {};
}

Result<FreshnessDecision> classify_walk_scope(const LocalLibrary& library, std::int64_t folder_id,
                                              const std::string& root) {
  auto scope = scope_from_tree(library, folder_id, root, false);
  if (!scope) return std::move(scope).error();
  if (!*scope) return FreshnessDecision(FullWalk{});
  return std::move(**scope);
}

Result<std::optional<FreshnessDecision>> classify_non_root_subtree_change(
    const LocalLibrary& library, std::int64_t folder_id, const std::string& root) {
  return scope_from_tree(library, folder_id, root, true);
}

Result<FreshnessDecision> evaluate_freshness(const LocalLibrary& library, std::int64_t folder_id,
                                             const std::string& root) {
  auto status = latest_run_status(library, folder_id);
  if (!status) return std::move(status).error();
  if (!*status || **status != "complete") return FreshnessDecision(FullWalk{});

  auto incomplete = scan_run_incomplete(library, folder_id);
  if (!incomplete) return std::move(incomplete).error();
  if (*incomplete) return FreshnessDecision(FullWalk{});

  auto blocked = scan_work_blocks_source_freshness(library, folder_id);
  if (!blocked) return std::move(blocked).error();
  if (*blocked) return FreshnessDecision(FullWalk{});

  auto stored = load_stored_freshness(library, folder_id);
  if (!stored) {
    // A damaged fingerprint only means the folder cannot be trusted as unchanged; refusing
    // every unforced scan of it would leave the folder stale for good.
    tracing::emit(tracing::Level::Warn, kTarget, "freshness: unreadable scan fingerprint — full walk",
                  {{"folder_id", folder_id}, {"error", stored.error().message}});
    return FreshnessDecision(FullWalk{});
  }
  if (!*stored) return FreshnessDecision(FullWalk{});
  const SourceFreshnessSnapshot& snapshot = **stored;

  auto count = present_file_count(library, folder_id);
  if (!count) return std::move(count).error();
  if (*count <= 0) return FreshnessDecision(FullWalk{});

  auto subtree = classify_non_root_subtree_change(library, folder_id, root);
  if (!subtree) return std::move(subtree).error();
  if (*subtree) return std::move(**subtree);

  // Files added or removed directly in the root change only the root's time, which neither the
  // subtree test nor (for a file outside the sample) the digest would notice.
  auto root_time = root_modified_text(root);
  if (!root_time) return FreshnessDecision(FullWalk{});
  if (!mtime_tolerance::mtimes_match_for_path(snapshot.root_modified_at, *root_time, root)) {
    return classify_walk_scope(library, folder_id, root);
  }

  const std::int64_t stored_count = snapshot.present_file_count;
  if (*count < stored_count) {
    recapture(library, folder_id, root);
    return FreshnessDecision(Unchanged{});
  }
  if (*count > stored_count) return classify_walk_scope(library, folder_id, root);

  auto sampled = sample_folder(library, folder_id, root);
  if (!sampled) return FreshnessDecision(FullWalk{});
  // Only files the sampler set aside leave the count during the sampling: with none set aside,
  // the count read above stands and is not read again.
  std::int64_t recount = *count;
  if (sampled->set_aside > 0) {
    auto counted = present_file_count(library, folder_id);
    if (!counted) return std::move(counted).error();
    recount = *counted;
  }
  if (recount < stored_count) {
    recapture(library, folder_id, root);
    return FreshnessDecision(Unchanged{});
  }
  if (sampled->digest == snapshot.sample_digest) return FreshnessDecision(Unchanged{});
  return classify_walk_scope(library, folder_id, root);
}

}  // namespace corvane::local::scanner::freshness
