#include "local_library/commands/album_edit_commands.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "corvane-local/catalog/missing_rows.hpp"
#include "corvane-local/db/sqlite_now.hpp"
#include "corvane-local/edits/album_edits.hpp"
#include "corvane-local/edits/field_edits.hpp"
#include "covers/cover_download.hpp"
#include "covers/cover_serve.hpp"
#include "covers/external_covers.hpp"
#include "lib/icu/unicode_text.hpp"
#include "local_library/engine_handle/catalog_changed_signal.hpp"
#include "local_library/writes/catalog_mutation_writer.hpp"
#include "local_library/writes/change_log.hpp"
#include "local_library/commands/catalog_edits.hpp"
#include "local_library/commands/library_reads.hpp"
#include "local_library/commands/stable_id.hpp"
#include "local_library/reads/local_core_reads.hpp"
#include "local_library/sources/playback_jail.hpp"
#include "local_library/cover_passes/scan_art_follow_ups.hpp"
#include "local_library/sources/sources.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::local_library::commands {
namespace {

Status refuse_while_scanning(local_core_adapter::LocalCoreHandle& core, std::string_view command) {
  return refuse_edit_while_scanning(core, command);
}

Status require_row(sqlite::Database& db, std::string_view entity, std::int64_t row_id, std::string_view id) {
  auto exists = entity_row_exists(db, entity, row_id);
  if (!exists) return std::move(exists).error();
  if (!*exists) return Error(std::string(entity) + " not found (" + std::string(id) + "): Query returned no rows");
  return {};
}

struct Cover {
  std::string bytes;
  std::string mime;
};

bool is_web_address(std::string_view text) {
  const std::string lower = ascii::lower(text);
  return lower.starts_with("http://") || lower.starts_with("https://");
}

// A picked cover file must lie in one of the library's folders: the page cannot make the
// connector copy an arbitrary readable file into the cover cache it serves on the network.
Result<cover_serve::MimeBytes> read_cover_file_in_library(std::string_view path) {
  std::error_code error;
  const auto canonical = std::filesystem::canonical(std::string(ascii::trim(path)), error);
  if (error) return Error("cover file not found: " + std::string(path));
  if (!playback_jail::path_under_roots(canonical, playback_jail::canonical_source_roots())) {
    return Error("cover file is outside the library folders: " + std::string(path));
  }
  return cover_serve::read_cover_file_path(canonical.string());
}

std::optional<Cover> take_cover(const UpdateAlbumInput& input) {
  if (input.cover_url && is_web_address(ascii::trim(*input.cover_url))) {
    auto downloaded = cover_download::download_cover_image(ascii::trim(*input.cover_url));
    if (downloaded) return Cover{std::move(downloaded->bytes), std::move(downloaded->mime)};
    CORVANE_LOG_WARN(kCommandsTarget, "[local_library] cover download failed: {}", downloaded.error().message);
  }
  if (input.cover_path) {
    auto file = read_cover_file_in_library(*input.cover_path);
    if (file) return Cover{std::move(file->bytes), std::move(file->mime)};
    CORVANE_LOG_WARN(kCommandsTarget, "[local_library] persist cover failed: {}", file.error().message);
  }
  // A file that cannot be used leaves the given bytes to be the cover.
  if (input.cover_bytes_b64) {
    std::optional<std::string_view> mime;
    if (input.cover_mime) mime = *input.cover_mime;
    auto decoded = cover_serve::decode_cover_bytes_b64(*input.cover_bytes_b64, mime);
    if (decoded) return Cover{std::move(decoded->bytes), std::move(decoded->mime)};
    CORVANE_LOG_WARN(kCommandsTarget, "[local_library] persist cover failed: {}", decoded.error().message);
  }
  return std::nullopt;
}

Result<std::int64_t> artist_id_for_name(sqlite::Database& db, const std::string& name) {
  auto artist = local::field_edits::find_or_insert_artist(db, name);
  if (!artist) return Error("artist lookup/create: " + artist.error().message);
  return *artist;
}

Result<UpdateTrackResult> update_track(local_core_adapter::LocalCoreHandle& core, const UpdateTrackInput& input) {
  if (auto busy = refuse_while_scanning(core, "local_library_update_track"); !busy) return std::move(busy).error();
  auto db = open_db(core);
  if (!db) return std::move(db).error();
  auto row = resolve_rowid(*db, "track", input.id);
  if (!row) return std::move(row).error();
  UpdateTrackResult result;
  result.id = *row;
  local::field_edits::TrackFieldEdits edits;
  auto add = [&](std::string_view name) { result.fields_updated.emplace_back(name); };
  if (input.title) {
    edits.title = *input.title;
    add("title");
  }
  if (input.track_number) {
    edits.track_number = *input.track_number;
    add("track_number");
  }
  if (input.disc_number) {
    edits.disc_number = *input.disc_number;
    add("disc_number");
  }
  if (input.year) {
    edits.year = *input.year;
    add("year");
  }
  if (input.lyrics) {
    edits.lyrics = *input.lyrics;
    add("lyrics");
  }
  if (input.lyrics_source) {
    edits.lyrics_source = *input.lyrics_source;
    add("lyrics_source");
  }
  if (result.fields_updated.empty()) {
    if (auto present = require_row(*db, "track", *row, input.id); !present) return std::move(present).error();
  } else {
    auto changed = local::field_edits::update_track_fields(*db, *row, edits);
    if (!changed) return Error("update track: " + changed.error().message);
    if (*changed == 0) {
      return Error("track not found (" + input.id + "): Query returned no rows");
    }
  }
  auto version = bump_catalog_version(*db);
  if (!version) return std::move(version).error();
  result.new_catalog_version = *version;
  return result;
}

Result<UpdateAlbumResult> update_album(local_core_adapter::LocalCoreHandle& core, const UpdateAlbumInput& input) {
  if (auto busy = refuse_while_scanning(core, "local_library_update_album"); !busy) return std::move(busy).error();
  std::optional<Cover> cover = take_cover(input);
  auto db = open_db(core);
  if (!db) return std::move(db).error();
  auto row = resolve_rowid(*db, "album", input.id);
  if (!row) return std::move(row).error();
  if (auto present = require_row(*db, "album", *row, input.id); !present) return std::move(present).error();
  UpdateAlbumResult result;
  std::int64_t album = *row;

  if (input.title || input.year || input.album_artist) {
    local::album_edits::AlbumEditFields fields;
    fields.title = input.title;
    fields.year = input.year;
    if (input.album_artist) {
      auto artist = artist_id_for_name(*db, *input.album_artist);
      if (!artist) return std::move(artist).error();
      fields.album_artist_id = *artist;
    }
    auto now = local::sqlite_now::now_text(*db);
    if (!now) return Error("atomic album edit: " + now.error().message);
    auto edited = local::album_edits::apply_atomic_album_edit(*db, album, fields, *now);
    if (!edited) return Error("atomic album edit: " + edited.error().message);
    if (edited->keeper_album_id != album) {
      CORVANE_LOG_INFO(kCommandsTarget, "[local_library] album edit merged {} fragment rows into keeper {}",
                       edited->merged.size(), edited->keeper_album_id);
      album = edited->keeper_album_id;
    }
    CORVANE_LOG_INFO(kCommandsTarget, "[local_library] album_edit_atomic identity_key={} tracks_repointed={}",
                     edited->identity_key, edited->tracks_repointed);
    if (input.title) result.fields_updated.emplace_back("title");
    if (input.year) result.fields_updated.emplace_back("year");
    if (input.album_artist) result.fields_updated.emplace_back("album_artist");
  }
  if (input.disc_count) {
    auto set = local::field_edits::set_album_disc_count(*db, album, *input.disc_count);
    if (!set) return Error("update album disc_count: " + set.error().message);
    result.fields_updated.emplace_back("disc_count");
  }
  if (cover) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(cover->bytes.data());
    auto hash = external_covers::persist_external_cover(core, *db, album, {data, cover->bytes.size()}, cover->mime);
    if (hash) {
      CORVANE_LOG_INFO(kCommandsTarget, "[local_library] attached cover hash={} album={}", *hash, album);
      local_core_adapter::catalog_changed_signal::signal_catalog_changed(core, "cover_maintain");
      result.cover_hash = *hash;
      result.fields_updated.emplace_back("cover_art");
    } else {
      CORVANE_LOG_WARN(kCommandsTarget, "[local_library] persist cover failed: {}", hash.error().message);
    }
  }
  if (input.genre) {
    const std::string genre(icu::trim_white_space(*input.genre));
    if (!genre.empty()) {
      if (auto set = set_album_genre(*db, album, genre); !set) return std::move(set).error();
      // The album's own genre, when it has one, is what the reads show first.
      if (column_exists(*db, "albums", "genre")) {
        auto stored = local::field_edits::set_album_genre_column(*db, album, genre);
        if (!stored) return Error("update album genre: " + stored.error().message);
      }
      result.fields_updated.emplace_back("genre");
    }
  }
  if (input.enrichment_attempted_at) {
    auto set = local::field_edits::set_album_enrichment_attempted_at(*db, album, *input.enrichment_attempted_at);
    if (!set) return Error("update album enrichment_attempted_at: " + set.error().message);
    result.fields_updated.emplace_back("enrichment_attempted_at");
  }
  result.id = album;
  if (!result.fields_updated.empty()) {
    auto version = bump_catalog_version(*db);
    if (!version) return std::move(version).error();
    result.new_catalog_version = *version;
    CORVANE_LOG_INFO(kCommandsTarget, "[local_library] album_edit_atomic catalog_version bumped once to {} album_id={}",
                     *version, album);
  } else {
    auto version = catalog_version(*db);
    if (!version) return std::move(version).error();
    result.new_catalog_version = *version;
  }
  return result;
}

Result<RemoveAlbumResult> remove_album(local_core_adapter::LocalCoreHandle& core, CatalogMutationSlot& slot,
                                       const std::string& id) {
  auto writer = acquire_catalog_mutation_writer(core, slot);
  if (!writer) return std::move(writer).error();
  auto db = open_db_for_catalog_mutation(core);
  if (!db) return std::move(db).error();
  auto row = resolve_row_id(*db, "album", id);
  if (!row) return std::move(row).error();
  if (!*row) return Error("album not found for id '" + id + "'");
  auto removed = remove_album_rows(*db, **row, id, AlbumRemoval::Remove);
  if (!removed) return std::move(removed).error();
  CORVANE_LOG_INFO(kCommandsTarget,
                   "[local_library] remove_album id={} tracks_deleted={} files_deleted={} scan_jobs_cleared={} "
                   "catalog_version={}",
                   id, removed->tracks_deleted, removed->files_deleted, removed->scan_jobs_cleared,
                   removed->catalog_version);
  writer->complete();
  return removed;
}

}  // namespace

// An edit during a scan is refused, not dropped behind a success-shaped answer.
Status refuse_edit_while_scanning(local_core_adapter::LocalCoreHandle& core, std::string_view command) {
  if (!scan_art_follow_ups::library_scan_running(core)) return {};
  CORVANE_LOG_DEBUG(kCommandsTarget, "[local_library] {} skipped — scan active", command);
  nlohmann::ordered_json busy;
  busy["code"] = "library_busy_scanning";
  busy["message"] = "Library catalog is busy — try again shortly";
  busy["scan_active"] = true;
  return Error(busy.dump());
}

Result<std::string> local_library_update_track(local_core_adapter::LocalCoreHandle& core,
                                               const UpdateTrackInput& input) {
  return framed("local_library_update_track", [&]() -> Result<std::string> {
    auto result = update_track(core, input);
    if (!result) return std::move(result).error();
    return to_json_text(*result);
  });
}

Result<std::string> local_library_update_album(local_core_adapter::LocalCoreHandle& core,
                                               const UpdateAlbumInput& input) {
  return framed("local_library_update_album", [&]() -> Result<std::string> {
    auto result = update_album(core, input);
    if (!result) return std::move(result).error();
    return to_json_text(*result);
  });
}

Result<std::string> local_library_remove_album(local_core_adapter::LocalCoreHandle& core, CatalogMutationSlot& slot,
                                               const std::string& id) {
  return framed("local_library_remove_album", [&]() -> Result<std::string> {
    auto removed = remove_album(core, slot, id);  // the writer is released before the change is announced
    if (!removed) return std::move(removed).error();
    local_core_adapter::catalog_changed_signal::signal_catalog_changed(core, "remove");
    CORVANE_LOG_INFO(kCommandsTarget, "[local_library] remove_album catalog-changed reason=remove id={}", id);
    return to_json_text(*removed);
  });
}

Result<std::string> local_library_reread_album(local_core_adapter::LocalCoreHandle& core, const std::string& id) {
  return framed("local_library_reread_album", [&]() -> Result<std::string> {
    if (auto ready = ensure_local_core_ready(core); !ready) return std::move(ready).error();
    auto row = with_catalog_read<std::optional<std::int64_t>>(
        core, [&](sqlite::Database& db) { return resolve_row_id(db, "album", id); });
    if (!row) return std::move(row).error();
    if (!*row) return Error("album not found for id '" + id + "'");
    auto reread = local_core_adapter::local_core_reread_album(core, **row);
    if (!reread) return std::move(reread).error();
    auto version = with_catalog_read<std::int64_t>(core, [](sqlite::Database& db) { return catalog_version(db); });
    if (!version) return std::move(version).error();
    std::vector<std::int64_t> folders = reread->folder_ids;
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    nlohmann::json reply{{"albumId", id},
                         {"albumRowId", **row},
                         {"albumsRepaired", reread->albums_repaired},
                         {"catalogVersion", *version},
                         {"filesUpdated", reread->files_updated},
                         {"folderIds", folders},
                         {"jobsProcessed", reread->jobs_processed},
                         {"orphansPruned", 0},
                         {"success", true}};
    return reply.dump();
  });
}

std::string rfc3339_utc_now() {
  const auto now = std::chrono::system_clock::now();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds).count();
  std::string text = fmt::format("{:%Y-%m-%dT%H:%M:%S}", seconds);
  if (nanos != 0) {
    std::string fraction = fmt::format("{:09d}", nanos);
    std::size_t digits = 9;
    while (digits > 3 && fraction.compare(digits - 3, 3, "000") == 0) digits -= 3;
    text += "." + fraction.substr(0, digits);
  }
  return text + "+00:00";
}

namespace {

Result<std::string> cleanup_missing_under_writer(local_core_adapter::LocalCoreHandle& core, CatalogMutationSlot& slot) {
  auto writer = acquire_catalog_mutation_writer(core, slot);
  if (!writer) return std::move(writer).error();
  auto db = open_db_for_catalog_mutation(core);
  if (!db) return std::move(db).error();
  auto tracks = local::missing_rows::delete_missing_tracks(*db);
  if (!tracks) return Error("cleanup missing tracks failed: " + tracks.error().message);
  std::int64_t skips = 0;
  if (table_exists(*db, "scan_skips")) {
    auto resolved = local::missing_rows::resolve_missing_file_skips(*db, rfc3339_utc_now());
    if (resolved) skips = *resolved;
  }
  auto files = local::missing_rows::delete_missing_files(*db);
  if (!files) return Error("cleanup missing files failed: " + files.error().message);
  auto albums = prune_orphan_albums(*db);
  if (!albums) return std::move(albums).error();
  if (auto artists = prune_orphan_artists(*db); !artists) return std::move(artists).error();
  if (auto artwork = external_covers::prune_orphan_artwork_all(*db); !artwork) return std::move(artwork).error();
  auto version = catalog_version(*db);
  if (!version) return std::move(version).error();
  diagnostic_log::log("info", "library", "cleanup_missing_files",
                      nlohmann::json{{"files_removed", *files},
                                     {"tracks_removed", *tracks},
                                     {"albums_removed", *albums},
                                     {"skips_resolved", skips}});
  writer->complete();
  return nlohmann::ordered_json{{"filesRemoved", *files},
                                {"tracksRemoved", *tracks},
                                {"albumsRemoved", *albums},
                                {"skipsResolved", skips},
                                {"catalogVersion", *version}}
      .dump();
}

}  // namespace

Result<std::string> local_library_cleanup_missing_files(local_core_adapter::LocalCoreHandle& core,
                                                        CatalogMutationSlot& slot) {
  return framed("local_library_cleanup_missing_files", [&]() -> Result<std::string> {
    auto reply = cleanup_missing_under_writer(core, slot);  // the writer is released before the change is announced
    if (!reply) return std::move(reply).error();
    local_core_adapter::catalog_changed_signal::signal_catalog_changed(core, "cleanup_missing");
    return reply;
  });
}

Result<std::string> local_library_clear_source(local_core_adapter::LocalCoreHandle& core,
                                               const std::string& source_id) {
  return framed("local_library_clear_source", [&]() -> Result<std::string> {
    auto db = open_db(core);
    if (!db) return std::move(db).error();
    auto list = sources::read_sources_json();
    std::optional<std::string> path;
    if (list) {
      for (const auto& source : *list) {
        if (source.id == source_id) {
          path = source.path;
          break;
        }
      }
    }
    if (!path) return Error("source not found: " + source_id);
    auto cleared = clear_source_rows(*db, source_id, *path);
    if (!cleared) return std::move(cleared).error();
    local_core_adapter::catalog_changed_signal::signal_catalog_changed(core, "clear_source");
    return to_json_text(*cleared);
  });
}

}  // namespace corvane::local_library::commands
