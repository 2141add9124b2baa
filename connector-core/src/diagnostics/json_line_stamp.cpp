#include "diagnostics/json_line_stamp.hpp"

#include <cstddef>
#include <utility>

#include <nlohmann/json.hpp>

namespace corvane::diagnostics_export {
namespace {

// Reads the top-level "ts" member while the parser checks the whole line, without building the
// event. As in a parsed object, the last of repeated "ts" members counts.
class TopLevelStampReader {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(number_integer_t) { return scalar(); }
  bool number_unsigned(number_unsigned_t) { return scalar(); }
  bool number_float(number_float_t, const string_t&) { return scalar(); }
  bool binary(binary_t&) { return scalar(); }
  bool string(string_t& value) {
    if (value_is_stamp()) stamp_ = std::move(value);
    return note_value();
  }
  bool start_object(std::size_t) {
    if (depth_ == 0) is_object_ = true;
    if (value_is_stamp()) stamp_.reset();
    ++depth_;
    next_is_stamp_ = false;
    return true;
  }
  bool end_object() { return leave(); }
  bool start_array(std::size_t) {
    if (value_is_stamp()) stamp_.reset();
    ++depth_;
    next_is_stamp_ = false;
    return true;
  }
  bool end_array() { return leave(); }
  bool key(string_t& name) {
    next_is_stamp_ = depth_ == 1 && name == "ts";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::optional<std::string> stamp() const { return is_object_ ? stamp_ : std::nullopt; }

 private:
  bool value_is_stamp() const { return depth_ == 1 && next_is_stamp_; }
  bool scalar() {
    if (value_is_stamp()) stamp_.reset();
    return note_value();
  }
  bool note_value() {
    next_is_stamp_ = false;
    return true;
  }
  bool leave() {
    --depth_;
    next_is_stamp_ = false;
    return true;
  }

  std::size_t depth_ = 0;
  bool next_is_stamp_ = false;
  bool is_object_ = false;
  std::optional<std::string> stamp_;
};

// A recursive-descent pass over the plain form of JSON. Anything outside that form (an escape,
// a byte outside printable ASCII in a string, an exponent, which may overflow a double, a number
// longer than any double's digits need, deeper nesting) or anything invalid stops it undecided:
// it never rejects a line, it only accepts lines the full grammar accepts too.
class PlainJsonScanner {
 public:
  explicit PlainJsonScanner(std::string_view text) : text_(text) {}

  QuickStampScan scan() {
    skip_whitespace();
    if (!object(1)) return {};
    skip_whitespace();
    if (at_ != text_.size()) return {};
    return {true, stamp_};
  }

 private:
  static constexpr int kMaxDepth = 64;
  static constexpr std::size_t kMaxNumberBytes = 300;

  bool more() const { return at_ < text_.size(); }
  char next() const { return text_[at_]; }
  bool next_is_digit() const { return more() && next() >= '0' && next() <= '9'; }
  bool consume(char c) {
    if (!more() || next() != c) return false;
    ++at_;
    return true;
  }
  void skip_whitespace() {
    while (more() && (next() == ' ' || next() == '\t' || next() == '\n' || next() == '\r')) ++at_;
  }

  std::optional<std::string_view> string() {
    if (!consume('"')) return std::nullopt;
    const std::size_t start = at_;
    for (; more(); ++at_) {
      const auto c = static_cast<unsigned char>(next());
      if (c == '"') return text_.substr(start, at_++ - start);
      if (c < 0x20 || c > 0x7E || c == '\\') return std::nullopt;
    }
    return std::nullopt;
  }

  bool number() {
    const std::size_t start = at_;
    consume('-');
    if (consume('0')) {
    } else if (next_is_digit()) {
      while (next_is_digit()) ++at_;
    } else {
      return false;
    }
    if (consume('.')) {
      if (!next_is_digit()) return false;
      while (next_is_digit()) ++at_;
    }
    if (more() && (next() == 'e' || next() == 'E')) return false;
    return at_ - start <= kMaxNumberBytes;
  }

  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // One value inside a container of nesting `depth`; `is_stamp` for the value of a top-level
  // "ts" member.
  bool value(int depth, bool is_stamp) {
    if (!more()) return false;
    if (is_stamp) stamp_.reset();
    switch (next()) {
      case '"': {
        const std::optional<std::string_view> text = string();
        if (text && is_stamp) stamp_ = text;
        return text.has_value();
      }
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool object(int depth) {
    if (depth > kMaxDepth || !consume('{')) return false;
    skip_whitespace();
    if (consume('}')) return true;
    for (;;) {
      skip_whitespace();
      const std::optional<std::string_view> name = string();
      if (!name) return false;
      skip_whitespace();
      if (!consume(':')) return false;
      skip_whitespace();
      if (!value(depth, depth == 1 && *name == "ts")) return false;
      skip_whitespace();
      if (!consume(',')) return consume('}');
    }
  }

  bool array(int depth) {
    if (depth > kMaxDepth || !consume('[')) return false;
    skip_whitespace();
    if (consume(']')) return true;
    for (;;) {
      skip_whitespace();
      if (!value(depth, false)) return false;
      skip_whitespace();
      if (!consume(',')) return consume(']');
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::optional<std::string_view> stamp_;
};

}  // namespace

QuickStampScan quick_top_level_stamp(std::string_view line) { return PlainJsonScanner(line).scan(); }

std::optional<std::string> parsed_top_level_stamp(std::string_view line) {
  TopLevelStampReader reader;
  if (!nlohmann::json::sax_parse(line, &reader)) return std::nullopt;
  return reader.stamp();
}

}  // namespace corvane::diagnostics_export
