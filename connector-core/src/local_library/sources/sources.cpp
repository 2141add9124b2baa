#include "local_library/sources/sources.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/random.hpp"
#include "common/siphash.hpp"
#include "logging/logging.hpp"
#include "state/app_support_dir.hpp"

namespace corvane::sources {
namespace {

constexpr std::string_view kSourcesTarget = "corvane_connector_core::sources";
// Beside the file: the cross-process lock. Never unlinked: the other program may hold it.
constexpr std::string_view kLockFileName = ".library_sources.json.lock";

// The process's writers of its one sources file, whichever library owner they work for: the
// lock they take, which pairs with the flock below, and the hash of the bytes they last wrote
// (or found already in place), stored under that lock. The recursion count beside it is per
// thread.
struct SourcesWriters {
  std::recursive_mutex mutex;
  std::atomic<bool> own_hash_known{false};
  std::atomic<std::uint64_t> own_hash{0};
};

SourcesWriters& sources_writers() {
  static SourcesWriters writers;
  return writers;
}

thread_local int lock_depth = 0;

void remember_own_write(std::string_view bytes) {
  SourcesWriters& writers = sources_writers();
  writers.own_hash.store(siphash::hash_length_prefixed(bytes));
  writers.own_hash_known.store(true);
}

void restore_own_write(std::optional<std::uint64_t> hash) {
  SourcesWriters& writers = sources_writers();
  writers.own_hash.store(hash.value_or(0));
  writers.own_hash_known.store(hash.has_value());
}

// Holds the process's write lock and, for the outermost holder on this thread, an flock on
// the lock file, so that the other program's read-modify-write waits too.
class SourcesFileLock {
 public:
  SourcesFileLock() : guard_(sources_writers().mutex) {
    if (lock_depth++ > 0) return;
    const std::filesystem::path lock_path = sources_json_path().parent_path() / kLockFileName;
    if (!fs::create_private_dirs(lock_path.parent_path())) return;
    fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      CORVANE_LOG_WARN(kSourcesTarget, "[Sources] cannot open lock file {}: {}", lock_path.string(), std::strerror(errno));
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~SourcesFileLock() {
    --lock_depth;
    if (fd_ >= 0) ::close(fd_);  // closing releases the flock
  }
  SourcesFileLock(const SourcesFileLock&) = delete;
  SourcesFileLock& operator=(const SourcesFileLock&) = delete;

 private:
  std::lock_guard<std::recursive_mutex> guard_;
  int fd_ = -1;
};

Result<std::optional<std::string>> optional_text(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) return fail(std::string("invalid type for key `") + key + "`: expected a string");
  return std::optional<std::string>(found->get<std::string>());
}

Result<std::string> required_text(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return fail(std::string("missing field `") + key + "`");
  if (!found->is_string()) return fail(std::string("invalid type for key `") + key + "`: expected a string");
  return found->get<std::string>();
}

Result<LibrarySource> parse_source(const nlohmann::json& object) {
  if (!object.is_object()) return fail("invalid type: expected struct LibrarySource");
  LibrarySource source;
  auto id = required_text(object, "id");
  if (!id) return id.error();
  auto path = required_text(object, "path");
  if (!path) return path.error();
  auto label = required_text(object, "label");
  if (!label) return label.error();
  source.id = std::move(*id);
  source.path = std::move(*path);
  source.label = std::move(*label);
  if (const auto status = object.find("status"); status != object.end()) {
    if (!status->is_string()) return fail("invalid type for key `status`: expected a string");
    source.status = status->get<std::string>();
  }
  for (auto [key, slot] : {std::pair{"smb_server", &source.smb_server}, std::pair{"smb_share", &source.smb_share},
                           std::pair{"smb_mac", &source.smb_mac}, std::pair{"last_walk_at", &source.last_walk_at},
                           std::pair{"last_walk_outcome", &source.last_walk_outcome}}) {
    auto value = optional_text(object, key);
    if (!value) return value.error();
    *slot = std::move(*value);
  }
  if (const auto mtime = object.find("last_walk_folder_mtime"); mtime != object.end() && !mtime->is_null()) {
    if (!mtime->is_number_integer()) return fail("invalid type for key `last_walk_folder_mtime`: expected i64");
    if (mtime->is_number_unsigned() && mtime->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return fail("invalid value for key `last_walk_folder_mtime`: out of range for i64");
    }
    source.last_walk_folder_mtime = mtime->get<std::int64_t>();
  }
  return source;
}

nlohmann::ordered_json to_json(const LibrarySource& source) {
  nlohmann::ordered_json object;
  object["id"] = source.id;
  object["path"] = source.path;
  object["label"] = source.label;
  object["status"] = source.status;
  if (source.smb_server) object["smb_server"] = *source.smb_server;
  if (source.smb_share) object["smb_share"] = *source.smb_share;
  if (source.smb_mac) object["smb_mac"] = *source.smb_mac;
  if (source.last_walk_at) object["last_walk_at"] = *source.last_walk_at;
  if (source.last_walk_outcome) object["last_walk_outcome"] = *source.last_walk_outcome;
  if (source.last_walk_folder_mtime) object["last_walk_folder_mtime"] = *source.last_walk_folder_mtime;
  return object;
}

Status write_locked(const std::vector<LibrarySource>& sources, SourcesWriteIntent intent) {
  if (sources.empty() && intent == SourcesWriteIntent::Normal) {
    CORVANE_LOG_ERROR(kSourcesTarget, "[Sources] refused empty library_sources.json write (intent={})", intent_name(intent));
    return fail(std::string(kRefusedEmptyWriteText));
  }
  const std::string text = serialize_sources(sources);
  const std::filesystem::path path = sources_json_path();
  if (auto current = fs::read_file(path, 64u * 1024 * 1024); current && *current == text) {
    remember_own_write(text);
    return {};
  }
  if (auto made = fs::create_private_dirs(path.parent_path()); !made) {
    return fail("create dir: " + made.error().message);
  }
  // Known as this process's own before it lands: the watcher may read the file the moment it
  // is renamed into place, before this thread runs again.
  const std::optional<std::uint64_t> before = last_own_write_hash();
  remember_own_write(text);
  if (auto written = fs::write_file_atomic(path, text, fs::FileMode::Private); !written) {
    restore_own_write(before);
    return written.error();
  }
  CORVANE_LOG_INFO(kSourcesTarget, "[Sources] wrote {} sources to disk (atomic)", sources.size());
  return {};
}

}  // namespace

std::string_view intent_name(SourcesWriteIntent intent) {
  switch (intent) {
    case SourcesWriteIntent::Normal: return "Normal";
    case SourcesWriteIntent::MutationMayEmpty: return "MutationMayEmpty";
    case SourcesWriteIntent::ExplicitWipe: return "ExplicitWipe";
  }
  return "Normal";
}

std::string default_source_status() { return "online"; }

std::filesystem::path sources_json_path() { return auth::app_support_dir() / kFileName; }

std::string serialize_sources(const std::vector<LibrarySource>& sources) {
  nlohmann::ordered_json document;
  document["sources"] = nlohmann::ordered_json::array();
  for (const LibrarySource& source : sources) document["sources"].push_back(to_json(source));
  return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::vector<LibrarySource>> parse_sources(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return fail("invalid type: expected struct LibrarySources");
  const auto list = parsed->find("sources");
  if (list == parsed->end()) return fail("missing field `sources`");
  if (!list->is_array()) return fail("invalid type for key `sources`: expected a sequence");
  std::vector<LibrarySource> sources;
  sources.reserve(list->size());
  for (const auto& element : *list) {
    auto source = parse_source(element);
    if (!source) return source.error();
    sources.push_back(std::move(*source));
  }
  return sources;
}

Result<std::vector<LibrarySource>> read_sources_json() {
  const std::filesystem::path path = sources_json_path();
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
    if (!error || error == std::errc::no_such_file_or_directory) return std::vector<LibrarySource>();
  }
  auto text = fs::read_file(path, 64u * 1024 * 1024);
  if (!text) return fail("read library_sources.json: " + text.error().message);
  auto sources = parse_sources(*text);
  if (!sources) return fail("parse library_sources.json: " + sources.error().message);
  return sources;
}

Result<std::vector<LibrarySource>> read_sources_json_for_update(std::string_view context) {
  auto sources = read_sources_json();
  if (!sources) {
    CORVANE_LOG_ERROR(kSourcesTarget, "[Sources] {} — read failed, aborting write: {}", context, sources.error().message);
  }
  return sources;
}

Status write_sources_json_inner(const std::vector<LibrarySource>& sources, SourcesWriteIntent intent) {
  SourcesFileLock lock;
  return write_locked(sources, intent);
}

Status update_sources_json(std::string_view context, SourcesWriteIntent intent, const SourcesChange& change) {
  SourcesFileLock lock;
  auto sources = read_sources_json_for_update(context);
  if (!sources) return sources.error();
  auto changed = change(*sources);
  if (!changed) return changed.error();
  if (!*changed) return {};
  return write_locked(*sources, intent);
}

std::optional<std::uint64_t> sources_json_content_hash() {
  auto text = fs::read_file(sources_json_path(), 64u * 1024 * 1024);
  if (!text) return std::nullopt;
  return siphash::hash_length_prefixed(*text);
}

std::optional<std::uint64_t> last_own_write_hash() {
  const SourcesWriters& writers = sources_writers();
  if (!writers.own_hash_known.load()) return std::nullopt;
  return writers.own_hash.load();
}

Result<std::uint32_t> refresh_source_mount_status() {
  std::uint32_t changed = 0;
  bool read_failed_without_file = false;
  Status updated = update_sources_json(
      "refresh_source_mount_status", SourcesWriteIntent::Normal, [&](std::vector<LibrarySource>& list) -> Result<bool> {
        for (LibrarySource& source : list) {
          struct stat info {};
          const std::string target = ::stat(source.path.c_str(), &info) == 0 ? "online" : "unmounted";
          if (source.status == target) continue;
          if (target == "unmounted") {
            CORVANE_LOG_WARN(kSourcesTarget, "[Sources] source unmounted id={} path={}", source.id, source.path);
          } else {
            CORVANE_LOG_INFO(kSourcesTarget, "[Sources] source remounted id={} path={}", source.id, source.path);
          }
          source.status = target;
          ++changed;
        }
        return changed > 0;
      });
  if (!updated) {
    struct stat info {};
    if (changed == 0 && ::stat(sources_json_path().c_str(), &info) != 0) read_failed_without_file = true;
    if (read_failed_without_file) return 0u;
    return updated.error();
  }
  if (changed > 0) CORVANE_LOG_INFO(kSourcesTarget, "[Sources] updated mount status for {} source(s)", changed);
  return changed;
}

}  // namespace corvane::sources
