#include "common/json.hpp"

#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::json {
namespace {

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; the reader's
// callers want the position and the reason only.
std::string without_exception_tag(const char* what) {
  std::string text(what);
  if (!text.empty() && text.front() == '[') {
    const auto end = text.find("] ");
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

template <typename Json>
Result<Json> parse_strict_as(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) {
    return fail("invalid JSON: " + std::to_string(text.size()) + " bytes exceed the limit of " +
                std::to_string(max_bytes) + " bytes");
  }

  // One set of keys per open object, innermost last; arrays hold no keys, so the innermost
  // open object is always the one a key belongs to.
  std::vector<std::unordered_set<std::string>> open_objects;
  std::string problem;

  const typename Json::parser_callback_t check = [&](int depth, nlohmann::json::parse_event_t event,
                                                     Json& parsed) -> bool {
    if (!problem.empty()) return false;
    using Event = nlohmann::json::parse_event_t;
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        if (static_cast<std::size_t>(depth) >= kMaxDepth) {
          problem = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
          return false;
        }
        if (event == Event::object_start) open_objects.emplace_back();
        return true;
      case Event::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        return true;
      case Event::key: {
        const auto& key = parsed.template get_ref<const std::string&>();
        if (open_objects.empty() || !open_objects.back().insert(key).second) {
          problem = "duplicate key \"" + key + "\"";
          return false;
        }
        return true;
      }
      default:
        return true;
    }
  };

  try {
    Json value = Json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/true,
                             /*ignore_comments=*/false);
    if (!problem.empty()) return fail("invalid JSON: " + problem);
    return value;
  } catch (const nlohmann::json::exception& error) {
    // A problem found by the callback can surface as a follow-on parse error; name the cause.
    if (!problem.empty()) return fail("invalid JSON: " + problem);
    return fail("invalid JSON: " + without_exception_tag(error.what()));
  }
}

}  // namespace

Result<nlohmann::json> parse_strict(std::string_view text, std::size_t max_bytes) {
  return parse_strict_as<nlohmann::json>(text, max_bytes);
}

Result<nlohmann::ordered_json> parse_strict_ordered(std::string_view text, std::size_t max_bytes) {
  return parse_strict_as<nlohmann::ordered_json>(text, max_bytes);
}

}  // namespace corvane::json
