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

// The DOM builder with the strict reader's checks in front. nlohmann's callback parser would
// do the same checks, but at the end of every object it walks all the members of the object
// around it, so a large object of objects costs the square of its size to read.
template <typename Json>
class StrictDomBuilder {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  StrictDomBuilder(Json& result, std::string& problem) : dom_(result, /*allow_exceptions=*/true), problem_(problem) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(number_float_t value, const string_t& text) { return dom_.number_float(value, text); }
  bool string(string_t& value) { return dom_.string(value); }
  bool binary(binary_t& value) { return dom_.binary(value); }

  bool start_object(std::size_t elements) {
    if (!open_container()) return false;
    open_objects_.emplace_back();
    return dom_.start_object(elements);
  }
  bool key(string_t& name) {
    // One set of keys per open object, innermost last; arrays hold no keys, so the innermost
    // open object is always the one a key belongs to.
    if (open_objects_.empty() || !open_objects_.back().insert(name).second) {
      problem_ = "duplicate key \"" + name + "\"";
      return false;
    }
    return dom_.key(name);
  }
  bool end_object() {
    if (!open_objects_.empty()) open_objects_.pop_back();
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t elements) {
    if (!open_container()) return false;
    return dom_.start_array(elements);
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <typename Exception>
  bool parse_error(std::size_t position, const std::string& last_token, const Exception& error) {
    return dom_.parse_error(position, last_token, error);
  }

 private:
  bool open_container() {
    if (depth_ >= kMaxDepth) {
      problem_ = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    ++depth_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::string& problem_;
  std::vector<std::unordered_set<std::string>> open_objects_;
  std::size_t depth_ = 0;
};

template <typename Json>
Result<Json> parse_strict_as(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) {
    return fail("invalid JSON: " + std::to_string(text.size()) + " bytes exceed the limit of " +
                std::to_string(max_bytes) + " bytes");
  }

  std::string problem;
  try {
    Json value;
    StrictDomBuilder<Json> builder(value, problem);
    const bool parsed = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                        /*strict=*/true, /*ignore_comments=*/false);
    if (!problem.empty()) return fail("invalid JSON: " + problem);
    if (!parsed) return fail("invalid JSON: the reader stopped early");
    return value;
  } catch (const nlohmann::json::exception& error) {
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
