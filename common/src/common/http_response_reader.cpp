#include "common/http_response_reader.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "common/ascii.hpp"

namespace corvane::http_wire {
namespace {

// A chunk-size line (with its extensions) or the line ending a chunk.
constexpr std::size_t kMaxChunkLineBytes = 4096;

// Each comma-separated token of a header value, trimmed, to `visit` until it returns true.
template <typename Visit>
bool any_token(std::string_view value, Visit visit) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    if (visit(ascii::trim(value.substr(0, comma), ascii::kBlank))) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The size of a chunk-size line ("1a", "1A;name=value", " 1a "), or nothing.
std::optional<std::uint64_t> chunk_size(std::string_view line) {
  line = ascii::trim(line.substr(0, line.find(';')), ascii::kBlank);
  if (line.empty() || line.size() > 16) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value, 16);
  if (error != std::errc() || end != line.data() + line.size()) return std::nullopt;
  return value;
}

}  // namespace

void ResponseReader::reset(bool answers_head_request) {
  answers_head_request_ = answers_head_request;
  state_ = State::head;
  phase_ = Phase::status_line;
  head_done_ = false;
  ended_early_ = false;
  head_ = ResponseHead{};
  store_.clear();
  reason_at_ = 0;
  reason_size_ = 0;
  fields_.clear();
  line_.clear();
  head_bytes_ = 0;
  remaining_ = 0;
  error_.clear();
}

HeaderField ResponseReader::header(std::size_t index) const {
  const Field& field = fields_[index];
  const std::string_view store(store_);
  return HeaderField{store.substr(field.name_at, field.name_size), store.substr(field.value_at, field.value_size)};
}

void ResponseReader::copy_headers(std::vector<HttpHeader>& into) const {
  into.clear();
  into.reserve(fields_.size());
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const auto field = header(i);
    into.push_back(HttpHeader{std::string(field.name), std::string(field.value)});
  }
}

std::size_t ResponseReader::feed(std::string_view bytes, const std::function<bool(std::string_view)>& on_body) {
  std::size_t used = 0;
  while (used < bytes.size() && (state_ == State::head || state_ == State::body)) {
    if (phase_ == Phase::body_bytes) {
      const auto available = bytes.size() - used;
      const bool until_close = head_.framing == BodyFraming::until_close;
      const auto take = until_close ? available : static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, available));
      if (take > 0 && on_body && !on_body(bytes.substr(used, take))) {
        state_ = State::failed;
        return used;
      }
      used += take;
      if (!until_close) {
        remaining_ -= take;
        if (remaining_ == 0) complete();
      }
      continue;
    }
    if (phase_ == Phase::chunk_data) {
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size() - used));
      if (on_body && !on_body(bytes.substr(used, take))) {
        state_ = State::failed;
        return used;
      }
      used += take;
      remaining_ -= take;
      if (remaining_ == 0) phase_ = Phase::chunk_end;
      continue;
    }
    used = feed_head(bytes, used);
  }
  return used;
}

// One line of the head, a chunk's framing or the trailers, ended by LF (a CR before it is dropped).
std::size_t ResponseReader::feed_head(std::string_view bytes, std::size_t used) {
  const bool in_chunk_framing = phase_ == Phase::chunk_size || phase_ == Phase::chunk_end;
  const auto end = bytes.find('\n', used);
  const auto piece = bytes.substr(used, end == std::string_view::npos ? std::string_view::npos : end - used);
  const std::size_t line_length = line_.size() + piece.size();
  if (in_chunk_framing ? line_length > kMaxChunkLineBytes : head_bytes_ + line_length > kMaxResponseHeadBytes) {
    fail(in_chunk_framing ? "chunk size line too long" : "response head too large");
    return used;
  }
  if (end == std::string_view::npos) {
    line_.append(piece);
    return bytes.size();
  }
  std::string_view line = piece;
  if (!line_.empty()) {
    line_.append(piece);
    line = line_;
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!in_chunk_framing) head_bytes_ += line_length + 1;
  const bool taken = take_head_line(line);
  line_.clear();
  if (!taken && state_ != State::failed) fail("invalid response");
  return end + 1;
}

bool ResponseReader::take_head_line(std::string_view line) {
  switch (phase_) {
    case Phase::status_line:
      // Blank lines before the status line (left over after an earlier body) are passed over.
      if (ascii::is_blank(line, ascii::kBlank)) return true;
      return take_status_line(line);
    case Phase::headers:
      if (line.empty()) return end_of_head();
      take_header_line(line);
      return true;
    case Phase::chunk_size: {
      const auto size = chunk_size(line);
      if (!size) {
        fail("invalid chunk size");
        return false;
      }
      remaining_ = *size;
      phase_ = *size == 0 ? Phase::trailers : Phase::chunk_data;
      return true;
    }
    case Phase::chunk_end:
      if (!line.empty()) {
        fail("invalid chunk end");
        return false;
      }
      phase_ = Phase::chunk_size;
      return true;
    case Phase::trailers:
      if (line.empty()) complete();
      return true;
    case Phase::body_bytes:
    case Phase::chunk_data:
      break;
  }
  return false;
}

// "HTTP/1.1 200 OK", "HTTP/1.1 200", "http/1.0 404 Not Found".
bool ResponseReader::take_status_line(std::string_view line) {
  if (line.size() < 12 || !ascii::istarts_with(line, "HTTP/1.") || !ascii::is_digit(line[7])) {
    fail("invalid status line");
    return false;
  }
  head_.minor_version = line[7] - '0';
  auto rest = line.substr(8);
  const auto after_blank = ascii::trim_start(rest, ascii::kBlank);
  if (after_blank.size() == rest.size() || after_blank.size() < 3 || !ascii::is_digit(after_blank[0]) ||
      !ascii::is_digit(after_blank[1]) || !ascii::is_digit(after_blank[2]) ||
      (after_blank.size() > 3 && !ascii::is_in(after_blank[3], ascii::kBlank)) || after_blank[0] == '0') {
    fail("invalid status line");
    return false;
  }
  head_.status = (after_blank[0] - '0') * 100 + (after_blank[1] - '0') * 10 + (after_blank[2] - '0');
  // A new head (the final answer after an interim one) replaces what the last one held.
  const auto reason = ascii::trim(after_blank.substr(3), ascii::kBlank);
  store_.assign(reason);
  reason_at_ = 0;
  reason_size_ = reason.size();
  fields_.clear();
  phase_ = Phase::headers;
  return true;
}

// Sizes fit the fields: the head, and so the store, is capped at kMaxResponseHeadBytes.
void ResponseReader::take_header_line(std::string_view line) {
  // A folded line continues the header before it, whose value ends the store.
  if (ascii::is_in(line.front(), ascii::kBlank)) {
    if (fields_.empty()) return;
    const auto more = ascii::trim(line, ascii::kBlank);
    if (more.empty()) return;
    Field& last = fields_.back();
    if (last.value_size > 0) {
      store_ += ' ';
      ++last.value_size;
    }
    store_.append(more);
    last.value_size += static_cast<std::uint32_t>(more.size());
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const auto name = ascii::trim(line.substr(0, colon), ascii::kBlank);
  if (name.empty()) return;
  const auto value = ascii::trim(line.substr(colon + 1), ascii::kBlank);
  Field field;
  field.name_at = static_cast<std::uint32_t>(store_.size());
  field.name_size = static_cast<std::uint32_t>(name.size());
  store_.append(name);
  field.value_at = static_cast<std::uint32_t>(store_.size());
  field.value_size = static_cast<std::uint32_t>(value.size());
  store_.append(value);
  fields_.push_back(field);
}

bool ResponseReader::end_of_head() {
  if (head_.status < 200) {
    // An interim answer (100 Continue): the final one follows.
    phase_ = Phase::status_line;
    return true;
  }
  bool chunked = false;
  bool has_transfer_encoding = false;
  std::optional<std::uint64_t> length;
  bool says_close = false;
  bool says_keep_alive = false;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const auto header = this->header(i);
    if (ascii::iequals(header.name, "Transfer-Encoding")) {
      has_transfer_encoding = true;
      // Only a last coding of "chunked" frames the body by chunks.
      chunked = false;
      any_token(header.value, [&](std::string_view coding) {
        if (!coding.empty()) chunked = ascii::iequals(coding, "chunked");
        return false;
      });
    } else if (ascii::iequals(header.name, "Content-Length")) {
      bool valid = true;
      any_token(header.value, [&](std::string_view text) {
        const auto value = decimal(text);
        if (!value || (length && *length != *value)) valid = false;
        if (value) length = value;
        return !valid;
      });
      if (!valid) {
        fail("invalid Content-Length");
        return false;
      }
    } else if (ascii::iequals(header.name, "Connection")) {
      any_token(header.value, [&](std::string_view option) {
        if (ascii::iequals(option, "close")) says_close = true;
        if (ascii::iequals(option, "keep-alive")) says_keep_alive = true;
        return false;
      });
    }
  }
  if (answers_head_request_ || head_.status == 204 || head_.status == 304) {
    head_.framing = BodyFraming::none;
  } else if (has_transfer_encoding) {
    head_.framing = chunked ? BodyFraming::chunked : BodyFraming::until_close;
  } else if (length) {
    head_.framing = BodyFraming::content_length;
    head_.content_length = *length;
  } else {
    head_.framing = BodyFraming::until_close;
  }
  const bool persistent = head_.minor_version >= 1 ? !says_close : says_keep_alive && !says_close;
  head_.keeps_connection = persistent && head_.framing != BodyFraming::until_close;
  head_done_ = true;
  state_ = State::body;
  switch (head_.framing) {
    case BodyFraming::none:
      complete();
      break;
    case BodyFraming::content_length:
      remaining_ = head_.content_length;
      phase_ = Phase::body_bytes;
      if (remaining_ == 0) complete();
      break;
    case BodyFraming::chunked:
      phase_ = Phase::chunk_size;
      break;
    case BodyFraming::until_close:
      phase_ = Phase::body_bytes;
      break;
  }
  return true;
}

void ResponseReader::finish() {
  if (state_ == State::complete || state_ == State::failed) return;
  if (state_ == State::body && head_.framing == BodyFraming::until_close) {
    complete();
    return;
  }
  ended_early_ = true;
  fail("the peer closed the connection before the answer was whole");
}

void ResponseReader::fail(std::string_view text) {
  state_ = State::failed;
  error_.assign(text);
}

void ResponseReader::complete() { state_ = State::complete; }

ReadAnswer read_whole_answer(std::string_view bytes, bool answers_head_request) {
  ResponseReader reader(answers_head_request);
  ReadAnswer answer;
  reader.feed(bytes, [&answer](std::string_view chunk) {
    answer.body.append(chunk);
    return true;
  });
  reader.finish();
  answer.state = reader.state();
  answer.head = reader.head();
  answer.reason = std::string(reader.reason());
  reader.copy_headers(answer.headers);
  answer.error = reader.error();
  return answer;
}

}  // namespace corvane::http_wire
