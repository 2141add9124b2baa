#pragma once
// The cover reads of the page besides the one-reference read: many references at once, the
// cover a folder on disk carries, and the full image of one artwork row. Blocking: the
// command layer runs them on its blocking pool.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::local_library::commands {

// One {"data", "mime_type"} object or null per reference, in the order given.
nlohmann::json read_cover_art_batch(local_core_adapter::LocalCoreHandle& core, const std::vector<std::string>& references,
                                    bool prefer_thumb);

// The folder's cover as {"data", "mime_type"} JSON text: a sidecar image by its well-known
// names, then the same names in the art sub-folders, then the first audio file carrying a
// picture. A sidecar is shown only when it resolves inside `roots`, is within the scan's
// harvest cap and decodes as an image. None when the path is no folder or nothing is found;
// an error ("cover refused: ...") when only refused sidecars were found.
Result<std::optional<std::string>> find_folder_cover_response(const std::filesystem::path& folder,
                                                              const std::vector<std::filesystem::path>& roots);
// The same for a folder the page names: it must lie inside a configured source or a cover
// cache; any other folder answers none.
Result<std::optional<std::string>> read_cover_art_from_path(std::string_view album_path);

// {"mime", "dataBase64"} of the artwork row whose id (as text) or hash is `artwork_id`.
Result<std::string> local_library_get_artwork_bytes(local_core_adapter::LocalCoreHandle& core,
                                                    const std::string& artwork_id);

}  // namespace corvane::local_library::commands
