#pragma once
// The one strict JSON reader for files and peers.

#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"

namespace corvane::json {

inline constexpr std::size_t kDefaultMaxBytes = 16u * 1024 * 1024;
// Deeper documents are refused: nothing we read nests this far, and walking such a tree
// recursively (dump, compare) could exhaust the stack.
inline constexpr std::size_t kMaxDepth = 256;

// Parses `text`; rejects inputs over `max_bytes`, malformed JSON (including ill-formed UTF-8),
// nesting deeper than kMaxDepth and objects that repeat a key. Error texts start with
// "invalid JSON: ".
Result<nlohmann::json> parse_strict(std::string_view text, std::size_t max_bytes = kDefaultMaxBytes);
Result<nlohmann::ordered_json> parse_strict_ordered(std::string_view text,
                                                     std::size_t max_bytes = kDefaultMaxBytes);

}  // namespace corvane::json
