#pragma once
// The arguments and reply records of the library read commands, as the web view sends and
// receives them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"

namespace corvane::local_library::contracts {

// The optional `params` of the paged list commands.
struct LocalLibraryListParams {
  std::optional<std::uint32_t> offset;
  std::optional<std::uint32_t> limit;
  std::optional<std::string> sort;
  std::optional<std::string> filter;
  std::optional<std::string> source_id;
};
// Absent or null: no parameters. An object (unknown keys ignored) or an array of exactly five
// elements (offset, limit, sort, filter, sourceId). The error names what was expected.
Result<std::optional<LocalLibraryListParams>> decode_list_params(const nlohmann::json* value);

// The search command's `params`: an object, or an array of exactly four elements.
struct LocalLibrarySearchParams {
  std::string query;
  std::optional<std::string> scope;
  std::optional<std::uint32_t> limit;
  std::optional<std::uint32_t> offset;
};
Result<LocalLibrarySearchParams> decode_search_params(const nlohmann::json& value);

// A registered source as the web view is shown it.
struct SourceItem {
  std::string id;
  std::string path;
  std::string label;
  std::string source_type = "local";
  std::optional<std::string> machine_id;
  std::string status;
};

struct DirectoryEntry {
  std::string name;
  std::string path;
  bool is_directory = false;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::uint64_t> modified_unix;
  std::optional<std::uint64_t> album_count;
  std::optional<std::uint64_t> track_count;
};
struct DirectoryListing {
  std::string path;
  std::optional<std::string> parent;
  std::vector<DirectoryEntry> entries;
};
// Serialised in field order (the record's own order is the contract).
std::string directory_listing_json_text(const DirectoryListing& listing);

}  // namespace corvane::local_library::contracts
