#include "local_library/reads/boot_catalog_snapshot.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "corvane-local/catalog/album_tiles.hpp"
#include "corvane-local/catalog/catalog_counts.hpp"
#include "corvane-local/catalog/catalog_meta.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "local_library/engine_handle/library_sqlite.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/scan_orchestration/scan_session.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::local_library::boot_catalog_snapshot {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::local_library::boot_catalog_snapshot";
// Far above 500 tiles of real titles; a larger file is not ours.
constexpr std::size_t kMaxFileBytes = 8u * 1024 * 1024;

std::string now_rfc3339() {
  std::string text = time::rfc3339_utc_millis(std::chrono::system_clock::now());
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

const char* json_kind(const nlohmann::json& value) { return value.type_name(); }

Error field_error(std::string_view record, std::string_view key, std::string_view expected,
                  const nlohmann::json* value) {
  if (value == nullptr) return Error(fmt::format("{}: missing field `{}`", record, key));
  return Error(fmt::format("{}: field `{}` expected {}, found {}", record, key, expected, json_kind(*value)));
}

const nlohmann::json* find(const nlohmann::json& object, std::string_view key) {
  const auto found = object.find(std::string(key));
  return found == object.end() ? nullptr : &*found;
}

Result<std::string> required_text(const nlohmann::json& object, std::string_view record, std::string_view key) {
  const auto* value = find(object, key);
  if (value == nullptr || !value->is_string()) return field_error(record, key, "a string", value);
  return value->get<std::string>();
}

Result<SnapshotAlbumTile> decode_tile(const nlohmann::json& value) {
  constexpr std::string_view kRecord = "SnapshotAlbumTile";
  if (!value.is_object()) return Error(fmt::format("expected struct {}, found {}", kRecord, json_kind(value)));
  SnapshotAlbumTile tile;
  auto id = required_text(value, kRecord, "id");
  if (!id) return std::move(id).error();
  auto title = required_text(value, kRecord, "title");
  if (!title) return std::move(title).error();
  auto artist = required_text(value, kRecord, "artist_name");
  if (!artist) return std::move(artist).error();
  tile.id = std::move(*id);
  tile.title = std::move(*title);
  tile.artist_name = std::move(*artist);
  if (const auto* year = find(value, "year"); year != nullptr && !year->is_null()) {
    if (!year->is_number_integer()) return field_error(kRecord, "year", "an integer", year);
    tile.year = year->get<std::int64_t>();
  }
  if (const auto* hash = find(value, "cover_art_thumb_hash"); hash != nullptr && !hash->is_null()) {
    if (!hash->is_string()) return field_error(kRecord, "cover_art_thumb_hash", "a string", hash);
    tile.cover_art_thumb_hash = hash->get<std::string>();
  }
  if (const auto* placeholder = find(value, "placeholder"); placeholder != nullptr && !placeholder->is_null()) {
    if (!placeholder->is_boolean()) return field_error(kRecord, "placeholder", "a boolean", placeholder);
    tile.placeholder = placeholder->get<bool>();
  }
  return tile;
}

// Whole-number fields of the top-level record, with their ranges.
template <typename T>
Result<T> required_integer(const nlohmann::json& object, std::string_view key) {
  constexpr std::string_view kRecord = "CatalogBootSnapshot";
  const auto* value = find(object, key);
  if (value == nullptr || !value->is_number_integer()) return field_error(kRecord, key, "an integer", value);
  if constexpr (std::is_unsigned_v<T>) {
    if (value->is_number_unsigned()) {
      const auto number = value->get<std::uint64_t>();
      if (number > std::numeric_limits<T>::max()) return field_error(kRecord, key, "a smaller integer", value);
      return static_cast<T>(number);
    }
    if (value->get<std::int64_t>() < 0) return field_error(kRecord, key, "an unsigned integer", value);
    return static_cast<T>(value->get<std::int64_t>());
  } else {
    if (value->is_number_unsigned() && value->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) {
      return field_error(kRecord, key, "a smaller integer", value);
    }
    return value->get<std::int64_t>();
  }
}

// A signed decimal with an optional sign and digits only; anything else reads as 1.
std::int64_t parse_catalog_version_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text == "-") return 1;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return 1;
  return value;
}

Result<std::int64_t> read_catalog_version(sqlite::Database& db) {
  auto text = local::catalog::read_meta_text(db, "catalog_version");
  if (!text) return Error("catalog_version read failed: " + text.error().message);
  return *text ? parse_catalog_version_text(**text) : 1;
}

Result<std::vector<SnapshotAlbumTile>> collect_snapshot_tiles(sqlite::Database& db, std::int64_t limit) {
  auto rows = local::catalog::read_present_album_tiles(db, limit);
  if (!rows) return std::move(rows).error();
  std::vector<SnapshotAlbumTile> tiles;
  for (auto& row : *rows) {
    SnapshotAlbumTile tile;
    tile.id = std::move(row.id);
    tile.title = std::move(row.title);
    tile.artist_name = std::move(row.artist_name);
    tile.year = row.year;
    if (ascii::is_blank(row.cover_art_thumb_hash) || row.cover_art_thumb_hash == kSettledWithoutArtKey) {
      tile.placeholder = true;
    } else {
      tile.cover_art_thumb_hash = std::move(row.cover_art_thumb_hash);
    }
    tiles.push_back(std::move(tile));
  }
  return tiles;
}

Result<HeldCatalogStats> read_held_catalog_stats(sqlite::Database& db) {
  HeldCatalogStats stats;
  auto albums = local::catalog_counts::count_albums_with_present_tracks(db);
  if (!albums) return Error("held snapshot count albums failed: " + albums.error().message);
  auto artists = local::catalog_counts::count_album_artists_with_present_tracks(db);
  if (!artists) return Error("held snapshot count artists failed: " + artists.error().message);
  auto tracks = local::catalog_counts::count_present_tracks(db);
  if (!tracks) return Error("held snapshot count tracks failed: " + tracks.error().message);
  stats.albums = *albums;
  stats.artists = *artists;
  stats.tracks = *tracks;
  stats.albums_all = local::catalog_counts::count_albums(db).value_or(0);
  stats.artists_all = local::catalog_counts::count_artists(db).value_or(0);
  return stats;
}

void store_held(HeldSnapshot& held, const CatalogBootSnapshot& snapshot, const HeldCatalogStats& stats) {
  std::unique_lock lock(held.lock);
  held.snapshot = snapshot;
  held.held_stats = stats;
}

std::array<std::int64_t, 5> counts_of(const HeldCatalogStats& stats) {
  return {stats.albums, stats.artists, stats.tracks, stats.albums_all, stats.artists_all};
}

HeldCatalogStats stats_of(const std::array<std::int64_t, 5>& counts) {
  HeldCatalogStats stats;
  stats.albums = counts[0];
  stats.artists = counts[1];
  stats.tracks = counts[2];
  stats.albums_all = counts[3];
  stats.artists_all = counts[4];
  return stats;
}

// The catalogue's mark over what the tiles and counts are read from; none when it cannot be
// told (a read error counts as no mark, so the capture reads everything again).
std::optional<std::string> read_change_mark_of(sqlite::Database& db) {
  auto mark = local::catalog::tiles_and_counts_change_mark(db);
  if (!mark) return std::nullopt;
  return std::move(*mark);
}

}  // namespace

std::filesystem::path snapshot_path() {
  const auto database = local_core_adapter::local_core_db_path();
  if (!database.has_parent_path()) return std::filesystem::path(kFileName);
  return database.parent_path() / kFileName;
}

std::string encode_snapshot(const CatalogBootSnapshot& snapshot) {
  nlohmann::ordered_json tiles = nlohmann::ordered_json::array();
  for (const auto& tile : snapshot.albums) {
    nlohmann::ordered_json object;
    object["id"] = tile.id;
    object["title"] = tile.title;
    object["artist_name"] = tile.artist_name;
    if (tile.year) object["year"] = *tile.year;
    if (tile.cover_art_thumb_hash) object["cover_art_thumb_hash"] = *tile.cover_art_thumb_hash;
    object["placeholder"] = tile.placeholder;
    tiles.push_back(std::move(object));
  }
  nlohmann::ordered_json document;
  document["version"] = snapshot.version;
  document["captured_at"] = snapshot.captured_at;
  document["album_count"] = snapshot.album_count;
  document["catalog_version"] = snapshot.catalog_version;
  if (snapshot.last_scan_complete_at) document["last_scan_complete_at"] = *snapshot.last_scan_complete_at;
  document["albums"] = std::move(tiles);
  if (snapshot.change_mark && snapshot.held_counts) {
    document["change_mark"] = *snapshot.change_mark;
    document["held_counts"] = *snapshot.held_counts;
  }
  return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<CatalogBootSnapshot> decode_snapshot(std::string_view text) {
  auto parsed = json::parse_strict(text, kMaxFileBytes);
  if (!parsed) return std::move(parsed).error();
  const nlohmann::json& document = *parsed;
  if (!document.is_object()) {
    return Error(fmt::format("expected struct CatalogBootSnapshot, found {}", json_kind(document)));
  }
  CatalogBootSnapshot snapshot;
  auto version = required_integer<std::uint32_t>(document, "version");
  if (!version) return std::move(version).error();
  auto captured = required_text(document, "CatalogBootSnapshot", "captured_at");
  if (!captured) return std::move(captured).error();
  auto album_count = required_integer<std::uint64_t>(document, "album_count");
  if (!album_count) return std::move(album_count).error();
  auto catalog_version = required_integer<std::int64_t>(document, "catalog_version");
  if (!catalog_version) return std::move(catalog_version).error();
  snapshot.version = *version;
  snapshot.captured_at = std::move(*captured);
  snapshot.album_count = *album_count;
  snapshot.catalog_version = *catalog_version;
  if (const auto* last = find(document, "last_scan_complete_at"); last != nullptr && !last->is_null()) {
    if (!last->is_string()) return field_error("CatalogBootSnapshot", "last_scan_complete_at", "a string", last);
    snapshot.last_scan_complete_at = last->get<std::string>();
  }
  // The mark and the counts are read only as a pair of the expected kinds; else the file is
  // captured again at the next scan, as one written before they were kept.
  const auto* mark = find(document, "change_mark");
  const auto* counts = find(document, "held_counts");
  if (mark != nullptr && mark->is_string() && counts != nullptr && counts->is_array() && counts->size() == 5 &&
      std::all_of(counts->begin(), counts->end(), [](const nlohmann::json& n) { return n.is_number_integer(); })) {
    snapshot.change_mark = mark->get<std::string>();
    std::array<std::int64_t, 5> held{};
    for (std::size_t i = 0; i < held.size(); ++i) held[i] = (*counts)[i].get<std::int64_t>();
    snapshot.held_counts = held;
  }
  const auto* albums = find(document, "albums");
  if (albums == nullptr || !albums->is_array()) {
    return field_error("CatalogBootSnapshot", "albums", "a sequence", albums);
  }
  // One malformed tile makes the whole file unreadable.
  for (const auto& element : *albums) {
    auto tile = decode_tile(element);
    if (!tile) return std::move(tile).error();
    snapshot.albums.push_back(std::move(*tile));
  }
  return snapshot;
}

bool load_at_boot(HeldSnapshot& held) {
  const auto path = snapshot_path();
  auto text = fs::read_file(path, kMaxFileBytes);
  if (!text) return false;
  auto snapshot = decode_snapshot(*text);
  if (!snapshot) {
    CORVANE_LOG_WARN(kTarget, "[boot_snapshot] ignoring corrupt snapshot at {}: {}", path.string(),
                     snapshot.error().message);
    return false;
  }
  if (snapshot->version != 1) {
    CORVANE_LOG_WARN(kTarget, "[boot_snapshot] ignoring unsupported snapshot version {} at {}", snapshot->version,
                     path.string());
    return false;
  }
  if (snapshot->albums.empty()) return false;
  const std::size_t tiles = snapshot->albums.size();
  {
    std::unique_lock lock(held.lock);
    held.snapshot = std::move(*snapshot);
  }
  CORVANE_LOG_INFO(kTarget, "[boot_snapshot] loaded {} provisional tile(s) from {}", tiles, path.string());
  return true;
}

std::optional<CatalogBootSnapshot> loaded_snapshot(HeldSnapshot& held) {
  std::shared_lock lock(held.lock);
  return held.snapshot;
}

bool is_catalog_live(HeldSnapshot& held) {
  std::shared_lock lock(held.lock);
  return held.catalog_live;
}

void mark_catalog_live(HeldSnapshot& held) {
  {
    std::unique_lock lock(held.lock);
    held.catalog_live = true;
  }
  CORVANE_LOG_INFO(kTarget, "[boot_snapshot] catalog live \u2014 provisional tiles upgraded on next get_albums");
}

bool snapshot_paint_available(HeldSnapshot& held) {
  std::shared_lock lock(held.lock);
  return held.snapshot && !held.snapshot->albums.empty();
}

HeldCatalogStats held_stats_or_snapshot_counts(HeldSnapshot& held) {
  std::shared_lock lock(held.lock);
  if (held.held_stats) return *held.held_stats;
  HeldCatalogStats counts;
  if (held.snapshot) {
    counts.albums = static_cast<std::int64_t>(held.snapshot->album_count);
    counts.albums_all = counts.albums;
  }
  return counts;
}

// The file already says what `snapshot` says, whenever it was captured: each scan captures the
// wall before and after, and an unchanged wall needs no synced replacement.
bool file_holds_snapshot(const std::filesystem::path& path, const CatalogBootSnapshot& snapshot) {
  auto text = fs::read_file(path, kMaxFileBytes);
  if (!text) return false;
  auto on_disk = decode_snapshot(*text);
  if (!on_disk) return false;
  on_disk->captured_at = snapshot.captured_at;
  return *on_disk == snapshot;
}

Result<CatalogBootSnapshot> write_snapshot_from_connection(HeldSnapshot& held, sqlite::Database& db) {
  const std::optional<std::string> mark_before = read_change_mark_of(db);
  auto tiles = collect_snapshot_tiles(db, kTileLimit);
  if (!tiles) return std::move(tiles).error();
  auto stats = read_held_catalog_stats(db);
  if (!stats) return std::move(stats).error();
  auto version = read_catalog_version(db);
  if (!version) return std::move(version).error();
  CatalogBootSnapshot snapshot;
  snapshot.captured_at = now_rfc3339();
  snapshot.album_count = stats->albums < 0 ? 0 : static_cast<std::uint64_t>(stats->albums);
  snapshot.catalog_version = *version;
  if (auto last = local::catalog::read_meta_text(db, "last_scan_complete_at"); last && *last) snapshot.last_scan_complete_at = **last;
  snapshot.albums = std::move(*tiles);
  // A write between the reads leaves the mark out: the tiles and counts may not go together.
  if (mark_before && read_change_mark_of(db) == mark_before) {
    snapshot.change_mark = mark_before;
    snapshot.held_counts = counts_of(*stats);
  }

  const auto path = snapshot_path();
  {
    std::lock_guard writing(held.write_lock);
    if (path.has_parent_path()) {
      if (Status made = fs::create_private_dirs(path.parent_path()); !made) {
        return Error("create snapshot dir: " + made.error().message);
      }
    }
    // A temporary name of its own per write, fsync and rename: a reader (or a crash) sees the
    // old file or the new one, whole.
    if (!file_holds_snapshot(path, snapshot)) {
      if (auto written = fs::write_file_atomic(path, encode_snapshot(snapshot), fs::FileMode::Private); !written) {
        return Error("rename snapshot: " + written.error().message);
      }
    }
    store_held(held, snapshot, *stats);
  }
  CORVANE_LOG_INFO(kTarget, "[boot_snapshot] wrote {} tile(s) catalog_version={} \u2192 {}", snapshot.album_count,
                   snapshot.catalog_version, path.string());
  return snapshot;
}

void try_write_snapshot_best_effort(local_core_adapter::LocalCoreHandle& core, std::string_view reason) {
  HeldSnapshot& held = core.boot_snapshot;
  if (scan_session::library_scan_session_active(core)) {
    CORVANE_LOG_DEBUG(kTarget, "[boot_snapshot] skip write ({}) \u2014 scan active", reason);
    return;
  }
  auto db = library_sqlite::open_library_connection(true);
  if (!db) {
    CORVANE_LOG_DEBUG(kTarget, "[boot_snapshot] write skipped on {}: {}", reason, db.error().message);
    return;
  }
  auto written = write_snapshot_from_connection(held, *db);
  if (!written) {
    CORVANE_LOG_DEBUG(kTarget, "[boot_snapshot] write skipped on {}: {}", reason, written.error().message);
    return;
  }
  CORVANE_LOG_INFO(kTarget, "[boot_snapshot] persisted {} tile(s) on {}", written->album_count, reason);
}

namespace {

// The snapshot held or on file when it was captured at the catalogue's present mark: nothing
// read since can differ, so the held state takes it and the file stays.
std::optional<CatalogBootSnapshot> current_snapshot(HeldSnapshot& held, sqlite::Database& db) {
  const std::optional<std::string> mark = read_change_mark_of(db);
  if (!mark) return std::nullopt;
  {
    std::shared_lock lock(held.lock);
    if (held.snapshot && held.held_stats && held.snapshot->change_mark == mark && held.snapshot->held_counts &&
        *held.snapshot->held_counts == counts_of(*held.held_stats)) {
      return held.snapshot;
    }
  }
  auto text = fs::read_file(snapshot_path(), kMaxFileBytes);
  if (!text) return std::nullopt;
  auto on_disk = decode_snapshot(*text);
  if (!on_disk || on_disk->version != 1 || on_disk->albums.empty() || on_disk->change_mark != mark ||
      !on_disk->held_counts) {
    return std::nullopt;
  }
  std::lock_guard writing(held.write_lock);
  store_held(held, *on_disk, stats_of(*on_disk->held_counts));
  return std::move(*on_disk);
}

}  // namespace

void refresh_held_snapshot_before_scan(HeldSnapshot& held) {
  auto db = library_sqlite::open_library_connection(true);
  std::optional<CatalogBootSnapshot> current = db ? current_snapshot(held, *db) : std::nullopt;
  if (current) {
    CORVANE_LOG_DEBUG(kTarget, "[boot_snapshot] held snapshot current: catalogue unchanged since its capture");
  }
  Result<CatalogBootSnapshot> written = current ? Result<CatalogBootSnapshot>(std::move(*current))
                                        : db    ? write_snapshot_from_connection(held, *db)
                                                : Result<CatalogBootSnapshot>(db.error());
  if (!written) {
    CORVANE_LOG_WARN(kTarget, "[boot_snapshot] pre-scan held snapshot skipped: {}", written.error().message);
    return;
  }
  diagnostic_log::log("info", "library", "held_snapshot_captured_before_scan",
                      nlohmann::json{{"album_count", written->album_count},
                                     {"catalog_version", written->catalog_version}});
}

void write_snapshot_after_scan_complete(HeldSnapshot& held) {
  auto db = library_sqlite::open_library_connection(false);
  if (!db) {
    CORVANE_LOG_DEBUG(kTarget, "[boot_snapshot] scan_complete write skipped: {}", db.error().message);
    return;
  }
  if (auto stamped = local::catalog::write_meta_value(*db, "last_scan_complete_at", now_rfc3339());
      !stamped) {
    CORVANE_LOG_DEBUG(kTarget, "[boot_snapshot] scan_complete write skipped: stamp last_scan_complete_at: {}",
                      stamped.error().message);
    return;
  }
  auto written = write_snapshot_from_connection(held, *db);
  if (!written) {
    CORVANE_LOG_DEBUG(kTarget, "[boot_snapshot] scan_complete write skipped: {}", written.error().message);
    return;
  }
  CORVANE_LOG_INFO(kTarget, "[boot_snapshot] persisted {} tile(s) on scan_complete", written->album_count);
}

void reset_for_tests(HeldSnapshot& held) {
  std::unique_lock lock(held.lock);
  held.held_stats.reset();
  held.snapshot.reset();
  held.catalog_live = false;
}

}  // namespace corvane::local_library::boot_catalog_snapshot
