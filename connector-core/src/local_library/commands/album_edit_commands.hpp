#pragma once
// The bodies of the album and track edit commands: update a track's fields, update an album
// (title, year and album artist as one atomic engine edit, disc count, cover, genre,
// enrichment time), remove an album with the rows only it used, and read an album's files
// again. Blocking: the command layer runs them on its blocking pool. Each answers its reply
// record as JSON text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "local_library/writes/catalog_mutation_writer.hpp"

namespace corvane::local_library::commands {

struct UpdateTrackInput {
  std::string id;
  std::optional<std::string> title{};
  std::optional<std::int32_t> track_number{};
  std::optional<std::int32_t> disc_number{};
  std::optional<std::int32_t> year{};
  std::optional<std::string> lyrics{};
  std::optional<std::string> lyrics_source{};
};

struct UpdateAlbumInput {
  std::string id;
  std::optional<std::string> title{};
  std::optional<std::int32_t> year{};
  std::optional<std::string> album_artist{};
  std::optional<std::int32_t> disc_count{};
  std::optional<std::string> genre{};
  std::optional<std::string> cover_path{};
  std::optional<std::string> cover_bytes_b64{};
  std::optional<std::string> cover_mime{};
  std::optional<std::string> cover_url{};
  std::optional<std::string> enrichment_attempted_at{};
};

Result<std::string> local_library_update_track(local_core_adapter::LocalCoreHandle& core,
                                               const UpdateTrackInput& input);
Result<std::string> local_library_update_album(local_core_adapter::LocalCoreHandle& core,
                                               const UpdateAlbumInput& input);
Result<std::string> local_library_remove_album(local_core_adapter::LocalCoreHandle& core, CatalogMutationSlot& slot,
                                               const std::string& id);
Result<std::string> local_library_reread_album(local_core_adapter::LocalCoreHandle& core, const std::string& id);
// Deletes the files and tracks scans marked missing and what they orphan.
Result<std::string> local_library_cleanup_missing_files(local_core_adapter::LocalCoreHandle& core,
                                                        CatalogMutationSlot& slot);
// The current UTC time as RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string rfc3339_utc_now();
// While a library scan runs: the "library_busy_scanning" refusal the page retries on.
Status refuse_edit_while_scanning(local_core_adapter::LocalCoreHandle& core, std::string_view command);
// Removes the catalogue rows of the configured source's files and what they orphan.
Result<std::string> local_library_clear_source(local_core_adapter::LocalCoreHandle& core, const std::string& source_id);

}  // namespace corvane::local_library::commands
