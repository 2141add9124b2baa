#pragma once
// The one strict JSON reader for files and peers.

#include <cstddef>
#include <string>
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

// A document read event by event into the reader's own structure, with no document built
// first: for large values of our own. Each event returns false to stop the reading.
class JsonEvents {
 public:
  virtual ~JsonEvents() = default;
  virtual bool start_object() = 0;
  virtual bool key(std::string& name) = 0;
  virtual bool end_object() = 0;
  virtual bool start_array() = 0;
  virtual bool end_array() = 0;
  virtual bool string(std::string& value) = 0;
  // null, true, false or a number.
  virtual bool other_scalar() = 0;
};

// The text stopped by an event: the reader holds its own reason.
inline constexpr std::string_view kStoppedByEvents = "stopped by the reader";

// The same checks and error texts as parse_strict, the events in document order.
Status parse_strict_events(std::string_view text, JsonEvents& events, std::size_t max_bytes = kDefaultMaxBytes);

}  // namespace corvane::json
