#pragma once
// The bodies of the artist edit, the album delete and the source removal commands. Blocking:
// the command layer runs them on its blocking pool. Each answers its reply as JSON text and
// writes its own entry, exit and failure lines.

#include <optional>
#include <string>

#include "common/result.hpp"
#include "local_library/writes/catalog_mutation_writer.hpp"

namespace corvane::local_library::commands {

struct UpdateArtistInput {
  std::string id;
  std::optional<std::string> name{};
  std::optional<std::string> sort_name{};
  std::optional<std::string> image_url{};
  std::optional<std::string> image_source{};
  std::optional<std::string> enrichment_attempted_at{};
};

Result<std::string> local_library_update_artist(local_core_adapter::LocalCoreHandle& core,
                                                const UpdateArtistInput& input);
// Deletes the album's catalogue rows (never a file on disk) under the mutation writer.
Result<std::string> local_library_delete_album(local_core_adapter::LocalCoreHandle& core, CatalogMutationSlot& slot,
                                               const std::string& id);
// Clears the source's catalogue rows, then drops it from the sources file.
Result<std::string> local_library_remove_source(local_core_adapter::LocalCoreHandle& core, const std::string& id);

}  // namespace corvane::local_library::commands
