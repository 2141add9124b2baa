#include <nlohmann/json.hpp>

#include <string>

#include "common/json.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/scanner/change_detection.hpp"

namespace corvane::local::scanner::change_detection {
namespace {

// Our own rows, so the cap only guards against a damaged value, not a hostile one.
constexpr std::size_t kMaxSnapshotBytes = 256u * 1024 * 1024;

std::string meta_key(std::int64_t folder_id) {
  return "scan_dir_tree:" + std::to_string(folder_id);
}

// Written entry by entry (the text a document of these fields would dump): a document of
// every folder of a large library would first hold each folder several times over.
Result<std::string> serialize(const DirTreeSnapshot& snapshot) {
  try {
    std::size_t expected = 64 + snapshot.recorded_at.size();
    for (const auto& [key, entry] : snapshot.entries) expected += key.size() + entry.modified_at.size() + 24;
    std::string text;
    text.reserve(expected);
    text += "{\"entries\":{";
    bool first = true;
    for (const auto& [key, entry] : snapshot.entries) {
      if (!first) text += ',';
      first = false;
      text += nlohmann::json(key).dump();
      text += ":{\"modified_at\":";
      text += nlohmann::json(entry.modified_at).dump();
      text += '}';
    }
    text += "},\"recorded_at\":";
    text += nlohmann::json(snapshot.recorded_at).dump();
    text += '}';
    return text;
  } catch (const std::exception& failure) {
    return Error(std::string("dir tree serialize failed: ") + failure.what());
  }
}

Result<DirTreeSnapshot> parse(std::string_view text) {
  auto document = json::parse_strict(text, kMaxSnapshotBytes);
  if (!document.ok()) return std::move(document).error();
  if (!document->is_object()) return Error("expected struct DirTreeSnapshot");
  const auto entries = document->find("entries");
  const auto recorded_at = document->find("recorded_at");
  if (entries == document->end()) return Error("missing field `entries`");
  if (recorded_at == document->end()) return Error("missing field `recorded_at`");
  if (!entries->is_object()) return Error("invalid type for `entries`: expected a map");
  if (!recorded_at->is_string()) return Error("invalid type for `recorded_at`: expected a string");
  DirTreeSnapshot snapshot;
  snapshot.recorded_at = recorded_at->get<std::string>();
  for (const auto& [key, value] : entries->items()) {
    if (!value.is_object()) return Error("expected struct DirEntrySnapshot");
    const auto modified_at = value.find("modified_at");
    if (modified_at == value.end()) return Error("missing field `modified_at`");
    if (!modified_at->is_string()) {
      return Error("invalid type for `modified_at`: expected a string");
    }
    snapshot.entries[key] = DirEntrySnapshot{modified_at->get<std::string>()};
  }
  return snapshot;
}

Status store_dir_tree_text(const LocalLibrary& library, std::int64_t folder_id, Result<std::string> value) {
  if (!value.ok()) return std::move(value).error();
  DbConnectionGuard db = library.connection();
  auto stored = db->execute(
      "INSERT INTO library_meta(key, value) VALUES (?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      meta_key(folder_id), *value);
  if (!stored.ok()) return std::move(stored).error();
  return {};
}

}  // namespace

Status store_dir_tree_snapshot(const LocalLibrary& library, std::int64_t folder_id,
                               const DirTreeSnapshot& snapshot) {
  return store_dir_tree_text(library, folder_id, serialize(snapshot));
}

Status store_dir_tree_snapshot(const LocalLibrary& library, std::int64_t folder_id,
                               DirTreeSnapshot&& snapshot) {
  Result<std::string> value = serialize(snapshot);
  // Once written out as text the folders are not needed while the text is stored.
  snapshot.entries.clear();
  return store_dir_tree_text(library, folder_id, std::move(value));
}

Result<std::optional<DirTreeSnapshot>> load_stored_dir_tree(const LocalLibrary& library,
                                                            std::int64_t folder_id) {
  std::optional<std::string> value;
  {
    auto reader = library.read_connection();
    auto row = reader->query_optional<std::string>("SELECT value FROM library_meta WHERE key = ?1",
                                                    meta_key(folder_id));
    if (!row.ok()) return std::move(row).error();
    value = std::move(*row);
  }
  if (!value) return std::optional<DirTreeSnapshot>();
  auto snapshot = parse(*value);
  if (!snapshot.ok()) {
    return Error("invalid dir tree JSON for folder " + std::to_string(folder_id) + ": " +
                 snapshot.error().message);
  }
  return std::optional<DirTreeSnapshot>(std::move(*snapshot));
}

}  // namespace corvane::local::scanner::change_detection
