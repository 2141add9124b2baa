#pragma once
// The library read commands other than the album wall and the statistics: one album with its
// tracks, track pages and one track, search, artists, labels and composers, a source's
// summary and a folder listing. Each body is blocking: the command layer runs it on the
// blocking pool. Each answers a JSON value or an error text.

#include <cstdint>
#include <map>
#include <utility>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"
#include "local_library/commands/contracts.hpp"
#include "local_library/reads/local_core_reads.hpp"

namespace corvane::sqlite {
class Database;
}

namespace corvane::local_library::commands {

inline constexpr std::uint32_t kListDefaultLimit = 500;
inline constexpr std::uint32_t kSearchMaxLimit = 50;

// limit absent: `fallback`; 0 counts as 1. offset absent: 0.
std::uint32_t list_limit(const std::optional<contracts::LocalLibraryListParams>& params, std::uint32_t fallback);
std::uint32_t list_offset(const std::optional<contracts::LocalLibraryListParams>& params);

Result<nlohmann::json> read_album_detail(sqlite::Database& db, std::string_view id);
Result<nlohmann::json> read_track_page(sqlite::Database& db, const std::optional<contracts::LocalLibraryListParams>& params);
Result<nlohmann::json> read_single_track(sqlite::Database& db, std::string_view id);
Result<nlohmann::json> read_artist_page(sqlite::Database& db, const std::optional<contracts::LocalLibraryListParams>& params);
Result<nlohmann::json> read_artist_detail(sqlite::Database& db, std::string_view id);
Result<nlohmann::json> read_label_page(sqlite::Database& db, const std::optional<contracts::LocalLibraryListParams>& params);
Result<nlohmann::json> read_composer_page(sqlite::Database& db, const std::optional<contracts::LocalLibraryListParams>& params);
Result<nlohmann::json> adapter_search_results_to_json(sqlite::Database& db, local_core_adapter::SearchAnswer hits);

// The commands, with their entry, exit and failure lines.
Result<nlohmann::json> local_library_get_album(local_core_adapter::LocalCoreHandle& core, std::string_view id);
Result<nlohmann::json> local_library_get_tracks(local_core_adapter::LocalCoreHandle& core,
                                                const std::optional<contracts::LocalLibraryListParams>& params);
Result<nlohmann::json> local_library_get_track(local_core_adapter::LocalCoreHandle& core, std::string_view id);
Result<nlohmann::json> local_library_search(local_core_adapter::LocalCoreHandle& core,
                                            const contracts::LocalLibrarySearchParams& params);
Result<nlohmann::json> local_library_get_artists(local_core_adapter::LocalCoreHandle& core,
                                                 const std::optional<contracts::LocalLibraryListParams>& params);
Result<nlohmann::json> local_library_get_artist(local_core_adapter::LocalCoreHandle& core, std::string_view id);
Result<nlohmann::json> local_library_get_labels(local_core_adapter::LocalCoreHandle& core,
                                                const std::optional<contracts::LocalLibraryListParams>& params);
Result<nlohmann::json> local_library_get_composers(local_core_adapter::LocalCoreHandle& core,
                                                   const std::optional<contracts::LocalLibraryListParams>& params);
Result<nlohmann::json> local_library_get_source_summary(local_core_adapter::LocalCoreHandle& core,
                                                        std::string_view source_id);
// A `DirectoryListing` as JSON text (its field order is the contract).
Result<std::string> local_library_list_directory(local_core_adapter::LocalCoreHandle& core, std::string_view path);
// Albums and tracks whose files lie under `folder` (a whole-component, case-sensitive prefix).
Result<std::pair<std::uint64_t, std::uint64_t>> count_subtree(sqlite::Database& db, std::string_view folder);

}  // namespace corvane::local_library::commands
