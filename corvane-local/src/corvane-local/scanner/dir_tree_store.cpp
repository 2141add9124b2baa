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

// Reads the stored text straight into the snapshot, each folder as it comes: a whole document of
// a large library's folders would cost several times the snapshot itself to build and drop.
// Members other than the ones read are passed over, whatever they hold.
class DirTreeReader final : public json::JsonEvents {
 public:
  explicit DirTreeReader(DirTreeSnapshot& snapshot) : snapshot_(snapshot) {}

  bool start_object() override {
    if (skipping()) return skip_open();
    switch (place_) {
      case Place::Start: place_ = Place::Document; return true;
      case Place::EntriesValue: place_ = Place::Entries; return true;
      case Place::EntryValue: place_ = Place::Entry; modified_seen_ = false; return true;
      case Place::RecordedAtValue: return refuse("invalid type for `recorded_at`: expected a string");
      case Place::ModifiedAtValue: return refuse("invalid type for `modified_at`: expected a string");
      default: return skip_open();
    }
  }
  bool start_array() override {
    if (skipping()) return skip_open();
    switch (place_) {
      case Place::Start: return refuse("expected struct DirTreeSnapshot");
      case Place::EntriesValue: return refuse("invalid type for `entries`: expected a map");
      case Place::EntryValue: return refuse("expected struct DirEntrySnapshot");
      case Place::RecordedAtValue: return refuse("invalid type for `recorded_at`: expected a string");
      case Place::ModifiedAtValue: return refuse("invalid type for `modified_at`: expected a string");
      default: return skip_open();
    }
  }
  bool key(std::string& name) override {
    if (skipping()) return true;
    switch (place_) {
      case Place::Document:
        place_ = name == "entries"       ? Place::EntriesValue
                 : name == "recorded_at" ? Place::RecordedAtValue
                                         : Place::OtherValue;
        return_to_ = Place::Document;
        return true;
      case Place::Entries:
        // Stored in key order, so each folder goes at the end; a repeated name never gets here.
        current_ = snapshot_.entries.emplace_hint(snapshot_.entries.end(), std::move(name), DirEntrySnapshot{});
        place_ = Place::EntryValue;
        return true;
      case Place::Entry:
        place_ = name == "modified_at" ? Place::ModifiedAtValue : Place::OtherValue;
        return_to_ = Place::Entry;
        return true;
      default: return refuse("unexpected key");
    }
  }
  bool end_object() override {
    if (skipping()) return skip_close();
    switch (place_) {
      case Place::Entry:
        if (!modified_seen_) return refuse("missing field `modified_at`");
        place_ = Place::Entries;
        return true;
      case Place::Entries:
        entries_seen_ = true;
        place_ = Place::Document;
        return true;
      case Place::Document:
        if (!entries_seen_) return refuse("missing field `entries`");
        if (!recorded_seen_) return refuse("missing field `recorded_at`");
        place_ = Place::Done;
        return true;
      default: return refuse("unexpected end of object");
    }
  }
  bool end_array() override { return skipping() ? skip_close() : refuse("unexpected end of array"); }
  bool string(std::string& value) override {
    if (skipping()) return true;
    switch (place_) {
      case Place::RecordedAtValue:
        snapshot_.recorded_at = std::move(value);
        recorded_seen_ = true;
        place_ = Place::Document;
        return true;
      case Place::ModifiedAtValue:
        current_->second.modified_at = std::move(value);
        modified_seen_ = true;
        place_ = Place::Entry;
        return true;
      default: return scalar();
    }
  }
  bool other_scalar() override { return skipping() ? true : scalar(); }

  const std::string& problem() const { return problem_; }

 private:
  enum class Place {
    Start, Document, EntriesValue, Entries, EntryValue, Entry, RecordedAtValue, ModifiedAtValue, OtherValue, Done
  };

  bool skipping() const { return skipped_depth_ > 0; }
  bool skip_open() {
    if (place_ != Place::OtherValue && !skipping()) return refuse("expected struct DirTreeSnapshot");
    ++skipped_depth_;
    return true;
  }
  bool skip_close() {
    if (--skipped_depth_ == 0) place_ = return_to_;
    return true;
  }
  // A string, a number, true, false or null where the reader stands.
  bool scalar() {
    switch (place_) {
      case Place::OtherValue: place_ = return_to_; return true;
      case Place::Start: return refuse("expected struct DirTreeSnapshot");
      case Place::EntriesValue: return refuse("invalid type for `entries`: expected a map");
      case Place::EntryValue: return refuse("expected struct DirEntrySnapshot");
      case Place::RecordedAtValue: return refuse("invalid type for `recorded_at`: expected a string");
      case Place::ModifiedAtValue: return refuse("invalid type for `modified_at`: expected a string");
      default: return refuse("unexpected value");
    }
  }
  bool refuse(std::string reason) {
    problem_ = std::move(reason);
    return false;
  }

  DirTreeSnapshot& snapshot_;
  Place place_ = Place::Start;
  Place return_to_ = Place::Document;
  std::size_t skipped_depth_ = 0;
  std::map<std::string, DirEntrySnapshot>::iterator current_;
  bool entries_seen_ = false;
  bool recorded_seen_ = false;
  bool modified_seen_ = false;
  std::string problem_;
};

Result<DirTreeSnapshot> parse(std::string_view text) {
  DirTreeSnapshot snapshot;
  DirTreeReader reader(snapshot);
  Status read = json::parse_strict_events(text, reader, kMaxSnapshotBytes);
  if (!reader.problem().empty()) return Error(reader.problem());
  if (!read) return std::move(read).error();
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
