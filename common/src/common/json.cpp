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

// The strict reader's checks in front of a SAX target (nlohmann's DOM builder, or a caller's
// own events). nlohmann's callback parser would do the same checks, but at the end of every
// object it walks all the members of the object around it, so a large object of objects costs
// the square of its size to read.
template <typename Target>
class StrictSax {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  StrictSax(Target& target, std::string& problem) : target_(target), problem_(problem) {}

  bool null() { return target_.null(); }
  bool boolean(bool value) { return target_.boolean(value); }
  bool number_integer(number_integer_t value) { return target_.number_integer(value); }
  bool number_unsigned(number_unsigned_t value) { return target_.number_unsigned(value); }
  bool number_float(number_float_t value, const string_t& text) { return target_.number_float(value, text); }
  bool string(string_t& value) { return target_.string(value); }
  bool binary(binary_t& value) { return target_.binary(value); }

  bool start_object(std::size_t elements) {
    if (!open_container()) return false;
    open_objects_.emplace_back();
    return target_.start_object(elements);
  }
  bool key(string_t& name) {
    // One set of keys per open object, innermost last; arrays hold no keys, so the innermost
    // open object is always the one a key belongs to.
    if (open_objects_.empty() || !open_objects_.back().insert(name).second) {
      problem_ = "duplicate key \"" + name + "\"";
      return false;
    }
    return target_.key(name);
  }
  bool end_object() {
    if (!open_objects_.empty()) open_objects_.pop_back();
    --depth_;
    return target_.end_object();
  }
  bool start_array(std::size_t elements) {
    if (!open_container()) return false;
    return target_.start_array(elements);
  }
  bool end_array() {
    --depth_;
    return target_.end_array();
  }
  template <typename Exception>
  bool parse_error(std::size_t position, const std::string& last_token, const Exception& error) {
    return target_.parse_error(position, last_token, error);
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

  Target& target_;
  std::string& problem_;
  std::vector<std::unordered_set<std::string>> open_objects_;
  std::size_t depth_ = 0;
};

// A caller's events as a SAX target; a syntax error is thrown, as the DOM builder does.
class EventsTarget {
 public:
  explicit EventsTarget(JsonEvents& events) : events_(events) {}
  bool null() { return events_.other_scalar(); }
  bool boolean(bool) { return events_.other_scalar(); }
  bool number_integer(nlohmann::json::number_integer_t) { return events_.other_scalar(); }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return events_.other_scalar(); }
  bool number_float(nlohmann::json::number_float_t, const std::string&) { return events_.other_scalar(); }
  bool string(std::string& value) { return events_.string(value); }
  bool binary(nlohmann::json::binary_t&) { return events_.other_scalar(); }
  bool start_object(std::size_t) { return events_.start_object(); }
  bool key(std::string& name) { return events_.key(name); }
  bool end_object() { return events_.end_object(); }
  bool start_array(std::size_t) { return events_.start_array(); }
  bool end_array() { return events_.end_array(); }
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    throw error;
  }

 private:
  JsonEvents& events_;
};

Status size_within(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return {};
  return fail("invalid JSON: " + std::to_string(text.size()) + " bytes exceed the limit of " +
              std::to_string(max_bytes) + " bytes");
}

template <typename Json>
Result<Json> parse_strict_as(std::string_view text, std::size_t max_bytes) {
  if (Status within = size_within(text, max_bytes); !within) return std::move(within).error();

  std::string problem;
  try {
    Json value;
    nlohmann::detail::json_sax_dom_parser<Json> dom(value, /*allow_exceptions=*/true);
    StrictSax<nlohmann::detail::json_sax_dom_parser<Json>> builder(dom, problem);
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

Status parse_strict_events(std::string_view text, JsonEvents& events, std::size_t max_bytes) {
  if (Status within = size_within(text, max_bytes); !within) return within;
  std::string problem;
  try {
    EventsTarget target(events);
    StrictSax<EventsTarget> checked(target, problem);
    const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &checked,
                                                  nlohmann::json::input_format_t::json, /*strict=*/true,
                                                  /*ignore_comments=*/false);
    if (!problem.empty()) return fail("invalid JSON: " + problem);
    if (!parsed) return fail(std::string(kStoppedByEvents));
    return {};
  } catch (const nlohmann::json::exception& error) {
    if (!problem.empty()) return fail("invalid JSON: " + problem);
    return fail("invalid JSON: " + without_exception_tag(error.what()));
  }
}

}  // namespace corvane::json
