#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>

#include "common/blake3.hpp"
#include "common/json.hpp"
#include "corvane-local/error.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/scanner/change_detection.hpp"
#include "corvane-local/scanner/mtime_tolerance.hpp"

namespace corvane::local::scanner::change_detection {
namespace {

// Our own rows, so the cap only guards against a damaged value, not a hostile one.
constexpr std::size_t kMaxSnapshotBytes = 256u * 1024 * 1024;

std::string meta_key(std::int64_t folder_id) {
  return "scan_dir_tree:" + std::to_string(folder_id);
}

// The stored form, in this machine's byte order (the value never leaves the catalogue):
//   "CVDT", version (u32), directory count (u64), recorded_at length (u32) and bytes,
//   per directory in key order: key length (u32), key bytes, modification time (i64 ns),
//   then the BLAKE3 digest of everything before it.
static_assert(std::endian::native == std::endian::little);
constexpr std::array<std::uint8_t, 4> kMarker = {'C', 'V', 'D', 'T'};
constexpr std::uint32_t kFormatVersion = 1;
constexpr std::size_t kHeaderBytes = kMarker.size() + 4 + 8 + 4;
constexpr std::size_t kDigestBytes = 32;
constexpr std::size_t kDirBytes = 4 + 8;  // a directory's fixed part

template <typename T>
void put_stored(std::vector<std::uint8_t>& out, T value) {
  const auto at = out.size();
  out.resize(at + sizeof value);
  std::memcpy(out.data() + at, &value, sizeof value);
}

void put_stored_text(std::vector<std::uint8_t>& out, std::string_view text) {
  put_stored(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// Reads the stored form front to back; every read is checked against what is left.
class StoredBytes {
 public:
  explicit StoredBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  template <typename T>
  bool read(T& value) {
    if (left() < sizeof value) return false;
    std::memcpy(&value, bytes_.data() + at_, sizeof value);
    at_ += sizeof value;
    return true;
  }
  bool read_text(std::string_view& text) {
    std::uint32_t length = 0;
    if (!read(length) || left() < length) return false;
    text = std::string_view(reinterpret_cast<const char*>(bytes_.data() + at_), length);
    at_ += length;
    return true;
  }
  std::size_t left() const { return bytes_.size() - at_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// Reads a tree stored as JSON text, as catalogues kept it before the stored form, straight into
// the snapshot, each folder as it comes: a whole document of a large library's folders would cost
// several times the snapshot itself to build and drop. Members other than the ones read are
// passed over, whatever they hold.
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
      case Place::ModifiedAtValue: {
        const auto modified = mtime_tolerance::parse_rfc3339_ns(value);
        // A time that does not parse never matched a directory's time: the tree is not trusted.
        if (!modified) return refuse("invalid time for `modified_at`");
        current_->second.modified_ns = *modified;
        modified_seen_ = true;
        place_ = Place::Entry;
        return true;
      }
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

Result<DirTreeSnapshot> parse_json_tree(std::string_view text) {
  DirTreeSnapshot snapshot;
  DirTreeReader reader(snapshot);
  Status read = json::parse_strict_events(text, reader, kMaxSnapshotBytes);
  if (!reader.problem().empty()) return Error(reader.problem());
  if (!read) return std::move(read).error();
  return snapshot;
}

Status store_encoded(const LocalLibrary& library, std::int64_t folder_id, const std::vector<std::uint8_t>& value) {
  DbConnectionGuard db = library.connection();
  auto stored = db->execute(
      "INSERT INTO library_meta(key, value) VALUES (?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      meta_key(folder_id), sqlite::Blob{value});
  if (!stored.ok()) return std::move(stored).error();
  return {};
}

Error damaged_tree(std::int64_t folder_id, std::string_view reason) {
  return Error("invalid dir tree for folder " + std::to_string(folder_id) + ": " + std::string(reason),
               std::string(error_code::kMigration));
}

}  // namespace

std::vector<std::uint8_t> encode_dir_tree(const DirTreeSnapshot& snapshot) {
  std::size_t size = kHeaderBytes + snapshot.recorded_at.size() + kDigestBytes;
  for (const auto& [key, entry] : snapshot.entries) size += kDirBytes + key.size();
  std::vector<std::uint8_t> out;
  out.reserve(size);
  out.insert(out.end(), kMarker.begin(), kMarker.end());
  put_stored(out, kFormatVersion);
  put_stored(out, static_cast<std::uint64_t>(snapshot.entries.size()));
  put_stored_text(out, snapshot.recorded_at);
  for (const auto& [key, entry] : snapshot.entries) {
    put_stored_text(out, key);
    put_stored(out, entry.modified_ns);
  }
  const blake3::Digest digest = blake3::hash(out);
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

Result<StoredDirTree> decode_dir_tree(std::vector<std::uint8_t> bytes) {
  if (bytes.size() < kHeaderBytes + kDigestBytes ||
      !std::equal(kMarker.begin(), kMarker.end(), bytes.begin())) {
    return Error("not a stored directory tree");
  }
  const std::span<const std::uint8_t> body(bytes.data(), bytes.size() - kDigestBytes);
  const blake3::Digest digest = blake3::hash(body);
  if (!std::equal(digest.begin(), digest.end(), bytes.end() - kDigestBytes)) return Error("checksum mismatch");
  StoredBytes in(body.subspan(kMarker.size()));
  std::uint32_t version = 0;
  std::uint64_t count = 0;
  StoredDirTree tree;
  if (!in.read(version) || version != kFormatVersion) return Error("unknown version");
  if (!in.read(count) || !in.read_text(tree.recorded_at_) || count > in.left() / kDirBytes) {
    return Error("truncated header");
  }
  tree.dirs_.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    StoredDir dir;
    if (!in.read_text(dir.key) || !in.read(dir.modified_ns)) return Error("truncated directory");
    // The lookups pair directories in key order, so a value out of order is not a tree of ours.
    if (!tree.dirs_.empty() && !(tree.dirs_.back().key < dir.key)) return Error("directories out of order");
    tree.dirs_.push_back(dir);
  }
  if (in.left() != 0) return Error("bytes after the last directory");
  // The views stay valid: moving a vector keeps its buffer.
  tree.bytes_ = std::move(bytes);
  return tree;
}

Status store_dir_tree_snapshot(const LocalLibrary& library, std::int64_t folder_id,
                               const DirTreeSnapshot& snapshot) {
  return store_encoded(library, folder_id, encode_dir_tree(snapshot));
}

Status store_dir_tree_snapshot(const LocalLibrary& library, std::int64_t folder_id,
                               DirTreeSnapshot&& snapshot) {
  const std::vector<std::uint8_t> value = encode_dir_tree(snapshot);
  // Once encoded the folders are not needed while the value is stored.
  snapshot.entries.clear();
  return store_encoded(library, folder_id, value);
}

Result<std::optional<StoredDirTree>> load_stored_dir_tree(const LocalLibrary& library,
                                                          std::int64_t folder_id) {
  std::vector<std::uint8_t> stored;
  std::optional<std::string> json_text;
  {
    auto reader = library.read_connection();
    auto statement = reader->prepare("SELECT value FROM library_meta WHERE key = ?1");
    if (!statement) return std::move(statement).error();
    if (auto bound = statement->bind_all(meta_key(folder_id)); !bound) return std::move(bound).error();
    auto has_row = statement->step();
    if (!has_row) return std::move(has_row).error();
    if (!*has_row) return std::optional<StoredDirTree>();
    switch (statement->column_type(0)) {
      case sqlite::ColumnType::Blob: stored = statement->get_blob(0); break;
      case sqlite::ColumnType::Text: json_text = statement->get_text(0); break;
      default: return damaged_tree(folder_id, "not a stored directory tree");
    }
  }
  if (json_text) {
    auto snapshot = parse_json_tree(*json_text);
    if (!snapshot) return damaged_tree(folder_id, snapshot.error().message);
    stored = encode_dir_tree(*snapshot);
    // Stored again in the stored form, so the text is read this once; should that fail, the text
    // stays and is read again next time.
    (void)store_encoded(library, folder_id, stored);
  }
  auto tree = decode_dir_tree(std::move(stored));
  if (!tree) return damaged_tree(folder_id, tree.error().message);
  return std::optional<StoredDirTree>(std::move(*tree));
}

}  // namespace corvane::local::scanner::change_detection
