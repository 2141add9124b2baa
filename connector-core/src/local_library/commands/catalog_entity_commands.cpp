#include "local_library/commands/catalog_entity_commands.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "corvane-local/edits/artist_edits.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "local_library/writes/catalog_mutation_writer.hpp"
#include "local_library/writes/change_log.hpp"
#include "local_library/commands/album_edit_commands.hpp"
#include "local_library/commands/catalog_edits.hpp"
#include "local_library/commands/library_reads.hpp"
#include "local_library/commands/stable_id.hpp"
#include "local_library/sources/sources.hpp"
#include "logging/logging.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::local_library::commands {
namespace {

constexpr int kArtistUpdateAttempts = 10;

Error artist_not_found(const std::string& id) {
  return Error("artist not found (" + id + "): " + std::string(sqlite::kNoRowsText));
}

bool busy_text(const std::string& text) {
  const std::string lower = ascii::lower(text);
  return lower.find("database is locked") != std::string::npos || lower.find("sqlite busy") != std::string::npos;
}

std::chrono::milliseconds artist_retry_wait(int attempt) {
  return std::chrono::milliseconds(std::min(50 << std::min(attempt - 1, 6), 2000));
}

// One attempt of the artist update: the number of rows it changed, or the error text.
Result<std::int64_t> run_artist_update(sqlite::Database& db, std::int64_t row,
                                       const local::artist_edits::ArtistFieldEdits& edits) {
  auto changed = local::artist_edits::update_artist_fields(db, row, edits);
  if (!changed) return Error("update artist: " + changed.error().message);
  return changed;
}

Result<UpdateTrackResult> update_artist(local_core_adapter::LocalCoreHandle& core, const UpdateArtistInput& input) {
  if (auto busy = refuse_edit_while_scanning(core, "local_library_update_artist"); !busy) return std::move(busy).error();
  auto db = open_db(core);
  if (!db) return std::move(db).error();
  auto row = resolve_rowid(*db, "artist", input.id);
  if (!row) return std::move(row).error();
  UpdateTrackResult result;
  result.id = *row;
  local::artist_edits::ArtistFieldEdits edits;
  auto add = [&](const std::optional<std::string>& value, std::optional<std::string>& field, std::string_view column) {
    if (!value) return;
    field = *value;
    result.fields_updated.emplace_back(column);
  };
  add(input.name, edits.name, "name");
  add(input.sort_name, edits.sort_name, "sort_name");
  add(input.image_url, edits.image_url, "image_url");
  add(input.image_source, edits.image_source, "image_source");
  add(input.enrichment_attempted_at, edits.enrichment_attempted_at, "enrichment_attempted_at");
  if (result.fields_updated.empty()) {
    auto exists = entity_row_exists(*db, "artist", *row);
    if (!exists) return std::move(exists).error();
    if (!*exists) return artist_not_found(input.id);
  } else {
    // Filling in the enrichment time alone is bookkeeping, not the user's edit.
    edits.marks_user_edited = result.fields_updated.size() > 1 || !input.enrichment_attempted_at;
    for (int attempt = 1;; ++attempt) {
      auto changed = run_artist_update(*db, *row, edits);
      if (changed) {
        if (*changed == 0) return artist_not_found(input.id);
        break;
      }
      if (!busy_text(changed.error().message) || attempt >= kArtistUpdateAttempts) return std::move(changed).error();
      const auto wait = artist_retry_wait(attempt);
      CORVANE_LOG_INFO(kCommandsTarget, "[library] update_artist db retry attempt={} sleep_ms={}", attempt, wait.count());
      std::this_thread::sleep_for(wait);
    }
  }
  auto version = bump_catalog_version(*db);
  if (!version) return std::move(version).error();
  result.new_catalog_version = *version;
  return result;
}

Result<DeleteAlbumResult> delete_album(local_core_adapter::LocalCoreHandle& core, CatalogMutationSlot& slot,
                                       const std::string& id) {
  // A scan does not hold the delete back: the mutation writer parks the engine's background
  // writers for the delete's length.
  auto writer = acquire_catalog_mutation_writer(core, slot);
  if (!writer) return std::move(writer).error();
  auto db = open_db_for_catalog_mutation(core);
  if (!db) return std::move(db).error();
  auto row = resolve_row_id(*db, "album", id);
  if (!row) return std::move(row).error();
  if (!*row) return Error("album not found for id '" + id + "'");
  auto removed = remove_album_rows(*db, **row, id, AlbumRemoval::Delete);
  if (!removed) return std::move(removed).error();
  writer->complete();
  DeleteAlbumResult result;
  result.album_id = id;
  result.tracks_deleted = removed->tracks_deleted;
  result.files_deleted = removed->files_deleted;
  result.artwork_pruned = removed->artwork_pruned;
  result.catalog_version = removed->catalog_version;
  return result;
}

Result<std::string> remove_source(local_core_adapter::LocalCoreHandle& core, const std::string& id) {
  auto listed = sources::read_sources_json();
  const bool known = listed && std::any_of(listed->begin(), listed->end(),
                                           [&](const sources::LibrarySource& source) { return source.id == id; });
  // The catalogue is cleared while the source is still listed; a source whose rows could not
  // be cleared stays listed, so that nothing of it is left behind unowned.
  if (known) {
    if (auto cleared = local_library_clear_source(core, id); !cleared) {
      CORVANE_LOG_WARN(kCommandsTarget, "clear_source before remove_source failed for {}: {}", id, cleared.error().message);
      return std::move(cleared).error();
    }
  }
  auto list = sources::read_sources_json_for_update("local_library_remove_source");
  if (!list) return std::move(list).error();
  const auto before = list->size();
  std::erase_if(*list, [&](const sources::LibrarySource& source) { return source.id == id; });
  const auto removed = before - list->size();
  if (removed > 0) {
    const auto intent = list->empty() ? sources::SourcesWriteIntent::MutationMayEmpty : sources::SourcesWriteIntent::Normal;
    if (auto written = sources::write_sources_json_inner(*list, intent); !written) return std::move(written).error();
  }
  return nlohmann::json{{"removed", removed}, {"success", true}}.dump();
}

}  // namespace

Result<std::string> local_library_update_artist(local_core_adapter::LocalCoreHandle& core,
                                                const UpdateArtistInput& input) {
  return framed("local_library_update_artist", [&]() -> Result<std::string> {
    auto result = update_artist(core, input);
    if (!result) return std::move(result).error();
    return to_json_text(*result);
  });
}

Result<std::string> local_library_delete_album(local_core_adapter::LocalCoreHandle& core, CatalogMutationSlot& slot,
                                               const std::string& id) {
  return framed("local_library_delete_album", [&]() -> Result<std::string> {
    auto result = delete_album(core, slot, id);
    if (!result) return std::move(result).error();
    return to_json_text(*result);
  });
}

Result<std::string> local_library_remove_source(local_core_adapter::LocalCoreHandle& core, const std::string& id) {
  return framed("local_library_remove_source", [&] { return remove_source(core, id); });
}

}  // namespace corvane::local_library::commands
