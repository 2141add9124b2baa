#include "local_library/commands/contracts.hpp"

#include <limits>

#include <nlohmann/json.hpp>

namespace corvane::local_library::contracts {
namespace {

constexpr std::string_view kListExpectation = "struct LocalLibraryListParams";
constexpr std::string_view kSearchExpectation = "struct LocalLibrarySearchParams";
constexpr std::string_view kSearchArrayExpectation = "struct LocalLibrarySearchParams with 4 elements";

Error expected(std::string_view what, std::string_view detail) {
  return Error("invalid type: " + std::string(detail) + ", expected " + std::string(what));
}

Result<std::optional<std::uint32_t>> read_u32(const nlohmann::json& value, std::string_view what, std::string_view key) {
  if (value.is_null()) return std::optional<std::uint32_t>();
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(value.get<std::uint64_t>()));
  }
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
      value.get<std::int64_t>() <= static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(value.get<std::int64_t>()));
  }
  return expected(what, "`" + std::string(key) + "` must be an integer from 0 to 4294967295, got " + value.dump());
}

Result<std::optional<std::string>> read_text(const nlohmann::json& value, std::string_view what, std::string_view key) {
  if (value.is_null()) return std::optional<std::string>();
  if (value.is_string()) return std::optional<std::string>(value.get<std::string>());
  return expected(what, "`" + std::string(key) + "` must be a string, got " + value.dump());
}

const nlohmann::json& member_or_null(const nlohmann::json& object, const char* key) {
  static const nlohmann::json null_value;
  auto found = object.find(key);
  return found == object.end() ? null_value : *found;
}

}  // namespace

Result<std::optional<LocalLibraryListParams>> decode_list_params(const nlohmann::json* value) {
  if (value == nullptr || value->is_null()) return std::optional<LocalLibraryListParams>();
  const nlohmann::json* fields[5];
  static const char* const kKeys[5] = {"offset", "limit", "sort", "filter", "sourceId"};
  if (value->is_object()) {
    for (int i = 0; i < 5; ++i) fields[i] = &member_or_null(*value, kKeys[i]);
  } else if (value->is_array()) {
    if (value->size() != 5) {
      return expected(kListExpectation, "array of " + std::to_string(value->size()) + " elements");
    }
    for (std::size_t i = 0; i < 5; ++i) fields[i] = &(*value)[i];
  } else {
    return expected(kListExpectation, value->dump());
  }
  LocalLibraryListParams params;
  auto offset = read_u32(*fields[0], kListExpectation, kKeys[0]);
  if (!offset) return std::move(offset).error();
  auto limit = read_u32(*fields[1], kListExpectation, kKeys[1]);
  if (!limit) return std::move(limit).error();
  params.offset = *offset;
  params.limit = *limit;
  std::optional<std::string>* texts[3] = {&params.sort, &params.filter, &params.source_id};
  for (int i = 0; i < 3; ++i) {
    auto text = read_text(*fields[2 + i], kListExpectation, kKeys[2 + i]);
    if (!text) return std::move(text).error();
    *texts[i] = std::move(*text);
  }
  return std::optional<LocalLibraryListParams>(std::move(params));
}

Result<LocalLibrarySearchParams> decode_search_params(const nlohmann::json& value) {
  const nlohmann::json* fields[4];
  static const char* const kKeys[4] = {"query", "scope", "limit", "offset"};
  std::string_view what = kSearchExpectation;
  if (value.is_object()) {
    for (int i = 0; i < 4; ++i) fields[i] = &member_or_null(value, kKeys[i]);
    if (!value.contains("query")) return Error("missing field `query`, expected " + std::string(kSearchExpectation));
  } else if (value.is_array()) {
    what = kSearchArrayExpectation;
    if (value.size() != 4) return expected(what, "array of " + std::to_string(value.size()) + " elements");
    for (std::size_t i = 0; i < 4; ++i) fields[i] = &value[i];
  } else {
    return expected(what, value.dump());
  }
  if (!fields[0]->is_string()) return expected(what, "`query` must be a string, got " + fields[0]->dump());
  LocalLibrarySearchParams params;
  params.query = fields[0]->get<std::string>();
  auto scope = read_text(*fields[1], what, kKeys[1]);
  if (!scope) return std::move(scope).error();
  auto limit = read_u32(*fields[2], what, kKeys[2]);
  if (!limit) return std::move(limit).error();
  auto offset = read_u32(*fields[3], what, kKeys[3]);
  if (!offset) return std::move(offset).error();
  params.scope = *scope;
  params.limit = *limit;
  params.offset = *offset;
  return params;
}

std::string directory_listing_json_text(const DirectoryListing& listing) {
  auto optional_number = [](const std::optional<std::uint64_t>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const DirectoryEntry& entry : listing.entries) {
    nlohmann::ordered_json item;
    item["name"] = entry.name;
    item["path"] = entry.path;
    item["isDirectory"] = entry.is_directory;
    item["sizeBytes"] = optional_number(entry.size_bytes);
    item["modifiedUnix"] = optional_number(entry.modified_unix);
    item["albumCount"] = optional_number(entry.album_count);
    item["trackCount"] = optional_number(entry.track_count);
    entries.push_back(std::move(item));
  }
  nlohmann::ordered_json out;
  out["path"] = listing.path;
  out["parent"] = listing.parent ? nlohmann::ordered_json(*listing.parent) : nlohmann::ordered_json(nullptr);
  out["entries"] = std::move(entries);
  return out.dump();
}

}  // namespace corvane::local_library::contracts
