#include "proxy/request.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include "common/ascii.hpp"
#include "common/utf8.hpp"

namespace corvane::proxy {
namespace {

// Lines end at LF; a CR before the LF is dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && ascii::is_in(line[i], ascii::kWhitespace)) ++i;
    const std::size_t start = i;
    while (i < line.size() && !ascii::is_in(line[i], ascii::kWhitespace)) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

HeadScan scan_request_head(std::string_view received, std::size_t max_head) {
  return scan_request_head_from(received, 0, max_head);
}

HeadScan scan_request_head_from(std::string_view received, std::size_t from, std::size_t max_head) {
  const std::string_view window = received.substr(0, std::min(received.size(), max_head));
  std::size_t end = std::string_view::npos;
  // A blank line may begin up to two bytes before the new ones.
  for (std::size_t i = from > 2 ? from - 2 : 0; i < window.size(); ++i) {
    if (window[i] != '\n') continue;
    if (i + 1 < window.size() && window[i + 1] == '\n') { end = i + 2; break; }
    if (i + 2 < window.size() && window[i + 1] == '\r' && window[i + 2] == '\n') { end = i + 3; break; }
  }
  if (end != std::string_view::npos) return {HeadScan::State::complete, end};
  if (received.size() >= max_head) return {HeadScan::State::too_large, 0};
  return {HeadScan::State::incomplete, 0};
}

Result<std::size_t> request_body_length(std::string_view head, std::size_t max_body) {
  std::optional<std::size_t> length;
  const auto lines = split_lines(head);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (ascii::istarts_with(line, "transfer-encoding:")) {
      return fail("transfer-encoding not supported");
    }
    if (!ascii::istarts_with(line, "content-length:")) continue;
    const std::string_view value = ascii::trim(line.substr(15));
    std::size_t parsed = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    if (value.empty() || error != std::errc{} || end != value.data() + value.size()) {
      return fail("malformed content-length");
    }
    if (length && *length != parsed) return fail("conflicting content-length");
    length = parsed;
  }
  if (length && *length > max_body) return fail("request body too large");
  return length.value_or(0);
}

std::string to_valid_utf8(std::string_view bytes) { return utf8::to_valid_utf8(bytes); }

Request parse_request_head(std::string_view head, std::size_t max_body) {
  Request request;
  request.text = utf8::is_valid_utf8(head) ? std::string(head) : to_valid_utf8(head);
  const std::string_view text = request.text;
  std::size_t at = 0;
  std::optional<std::size_t> length;
  std::optional<std::string> length_error;
  bool first = true;
  while (at < text.size()) {
    const auto lf = text.find('\n', at);
    const std::size_t line_end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(at, line_end - at);
    const std::size_t line_at = at;
    at = lf == std::string_view::npos ? text.size() : lf + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (first) {
      first = false;
      request.request_line = std::string(line);
      const auto words = split_words(line);
      if (!words.empty()) request.method = std::string(words[0]);
      if (words.size() > 1) request.target = std::string(words[1]);
      continue;
    }
    if (length_error) {
      // The first fault decides the body length; the lines still count as headers.
    } else if (ascii::istarts_with(line, "transfer-encoding:")) {
      length_error = "transfer-encoding not supported";
    } else if (ascii::istarts_with(line, "content-length:")) {
      const std::string_view value = ascii::trim(line.substr(15));
      std::size_t parsed = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
      if (value.empty() || error != std::errc{} || end != value.data() + value.size()) {
        length_error = "malformed content-length";
      } else if (length && *length != parsed) {
        length_error = "conflicting content-length";
      }
      length = parsed;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view value = ascii::trim(line.substr(colon + 1));
    request.fields.push_back(HeaderField{line_at, colon, static_cast<std::size_t>(value.data() - text.data()),
                                         value.size()});
  }
  if (length_error) {
    request.announced_body_length = fail(*length_error);
  } else if (length && *length > max_body) {
    request.announced_body_length = fail("request body too large");
  } else {
    request.announced_body_length = length.value_or(0);
  }
  const auto question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  return request;
}

void attach_request_body(Request& request, std::string_view body) {
  if (body.empty()) return;
  request.body = to_valid_utf8(body);
  request.text += request.body;
}

Request parse_request(std::string_view head, std::string_view body) {
  Request request = parse_request_head(head);
  attach_request_body(request, body);
  return request;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  const std::string_view all = text;
  for (const HeaderField& field : fields) {
    if (field.name_size != name.size()) continue;
    if (ascii::iequals(all.substr(field.name_at, field.name_size), name)) {
      return all.substr(field.value_at, field.value_size);
    }
  }
  // Lines of a body are header lines to the text lookup too.
  if (!body.empty()) {
    const std::string_view body_text = all.substr(all.size() - body.size());
    std::string wanted(name);
    wanted.push_back(':');
    for (const std::string_view line : split_lines(body_text)) {
      if (ascii::istarts_with(line, wanted)) return ascii::trim(line.substr(line.find(':') + 1));
    }
  }
  return std::nullopt;
}

std::optional<std::string> query_param(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    if (piece.substr(0, eq) == key) return std::string(piece.substr(eq + 1));
  }
  return std::nullopt;
}

std::optional<std::string> http_header_value(std::string_view request_text, std::string_view name) {
  std::string wanted(name);
  wanted.push_back(':');
  const auto lines = split_lines(request_text);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (ascii::istarts_with(lines[i], wanted)) {
      return std::string(ascii::trim(lines[i].substr(lines[i].find(':') + 1)));
    }
  }
  return std::nullopt;
}

std::map<std::string, std::string> parse_query_params(std::string_view query) {
  std::map<std::string, std::string> params;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    const std::string_view key = ascii::trim(piece.substr(0, eq));
    const std::string_view raw = eq == std::string_view::npos ? std::string_view{} : ascii::trim(piece.substr(eq + 1));
    if (key.empty()) continue;
    params[std::string(key)] = percent_decoded_or_raw(raw);
  }
  return params;
}

std::string percent_decoded_or_raw(std::string_view raw) {
  std::string decoded;
  decoded.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2])));
      i += 2;
    } else {
      decoded.push_back(raw[i]);
    }
  }
  return utf8::is_valid_utf8(decoded) ? decoded : std::string(raw);
}

}  // namespace corvane::proxy
