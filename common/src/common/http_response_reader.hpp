#pragma once
// Reads one HTTP/1.x answer from the bytes of a connection, as they arrive. Renderers answer
// loosely, and their answers are taken as they come: a status line without a reason phrase,
// bare LF line ends, header names in any case, folded header lines, HTTP/1.0, bodies framed by
// Content-Length, chunks or the peer's close. Interim 1xx answers are passed over. Sizes are
// capped: the head, each line and each chunk size. Pure: no I/O.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.hpp"
#include "common/result.hpp"

namespace corvane::http_wire {

// A head longer than this (status line and headers together) is refused.
inline constexpr std::size_t kMaxResponseHeadBytes = 64 * 1024;

enum class BodyFraming { none, content_length, chunked, until_close };

struct ResponseHead {
  int status = 0;
  int minor_version = 1;  // HTTP/1.<minor>
  BodyFraming framing = BodyFraming::none;
  std::uint64_t content_length = 0;  // for content_length framing
  // The peer keeps the connection open after this answer.
  bool keeps_connection = false;
};

// One header of the answer as the reader holds it, valid until the reader reads the next answer.
struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// A reader may be kept and reset for each answer on its connection: it keeps its buffers, so an
// answer whose head fits them is read without allocating.
class ResponseReader {
 public:
  enum class State { head, body, complete, failed };

  // `answers_head_request`: the answer to a HEAD has no body whatever its headers say.
  explicit ResponseReader(bool answers_head_request = false) : answers_head_request_(answers_head_request) {}

  // Starts over for the next answer, as a new reader would.
  void reset(bool answers_head_request = false);

  // Takes the next bytes of the connection; body bytes go to `on_body` (false from it stops
  // reading: the reader fails with no error text). Returns how many bytes were used: fewer
  // than given only once the answer is complete (the rest belongs to no answer) or failed.
  std::size_t feed(std::string_view bytes, const std::function<bool(std::string_view)>& on_body);

  // The peer closed the connection: completes an answer framed by the close, fails any other
  // that is not complete.
  void finish();

  State state() const { return state_; }
  bool has_head() const { return head_done_; }
  const ResponseHead& head() const { return head_; }
  // The status line's reason phrase, trimmed; held by the reader like the headers.
  std::string_view reason() const { return std::string_view(store_).substr(reason_at_, reason_size_); }
  // The head's headers in received order (a folded line joined to its header by one space).
  std::size_t header_count() const { return fields_.size(); }
  HeaderField header(std::size_t index) const;
  // The headers copied out, for a caller that keeps them.
  void copy_headers(std::vector<HttpHeader>& into) const;
  // Why the answer failed; empty when on_body stopped it.
  const std::string& error() const { return error_; }
  // The peer closed before the answer was whole (rather than sent something unreadable).
  bool ended_early() const { return ended_early_; }

 private:
  enum class Phase { status_line, headers, body_bytes, chunk_size, chunk_data, chunk_end, trailers };

  // Where a header's name and value sit in store_.
  struct Field {
    std::uint32_t name_at = 0;
    std::uint32_t name_size = 0;
    std::uint32_t value_at = 0;
    std::uint32_t value_size = 0;
  };

  std::size_t feed_head(std::string_view bytes, std::size_t used);
  bool take_head_line(std::string_view line);
  bool take_status_line(std::string_view line);
  void take_header_line(std::string_view line);
  bool end_of_head();
  void fail(std::string_view text);
  void complete();

  bool answers_head_request_;
  State state_ = State::head;
  Phase phase_ = Phase::status_line;
  bool head_done_ = false;
  bool ended_early_ = false;
  ResponseHead head_;
  std::string store_;            // the reason phrase, then each header's name and value, of the current head
  std::size_t reason_at_ = 0;
  std::size_t reason_size_ = 0;
  std::vector<Field> fields_;
  std::string line_;             // a line not yet ended by LF
  std::size_t head_bytes_ = 0;   // of the current answer's head, interim answers included
  std::uint64_t remaining_ = 0;  // body bytes of the content length or of the current chunk
  std::string error_;
};

// The whole answer held in `bytes`, as read up to the peer's close: for tests and the fuzz target.
struct ReadAnswer {
  ResponseReader::State state = ResponseReader::State::head;
  ResponseHead head;
  std::string reason;
  std::vector<HttpHeader> headers;
  std::string body;
  std::string error;
};
ReadAnswer read_whole_answer(std::string_view bytes, bool answers_head_request = false);

}  // namespace corvane::http_wire
