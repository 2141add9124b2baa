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
  std::string reason;
  std::vector<HttpHeader> headers;
  BodyFraming framing = BodyFraming::none;
  std::uint64_t content_length = 0;  // for content_length framing
  // The peer keeps the connection open after this answer.
  bool keeps_connection = false;
};

class ResponseReader {
 public:
  enum class State { head, body, complete, failed };

  // `answers_head_request`: the answer to a HEAD has no body whatever its headers say.
  explicit ResponseReader(bool answers_head_request = false) : answers_head_request_(answers_head_request) {}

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
  // The head's headers, moved out once the head is read (the reader needs them no more).
  std::vector<HttpHeader> take_headers() { return std::move(head_.headers); }
  // Why the answer failed; empty when on_body stopped it.
  const std::string& error() const { return error_; }
  // The peer closed before the answer was whole (rather than sent something unreadable).
  bool ended_early() const { return ended_early_; }

 private:
  enum class Phase { status_line, headers, body_bytes, chunk_size, chunk_data, chunk_end, trailers };

  std::size_t feed_head(std::string_view bytes, std::size_t used);
  bool take_head_line(std::string_view line);
  bool take_status_line(std::string_view line);
  void take_header_line(std::string_view line);
  bool end_of_head();
  void fail(std::string text);
  void complete();

  bool answers_head_request_;
  State state_ = State::head;
  Phase phase_ = Phase::status_line;
  bool head_done_ = false;
  bool ended_early_ = false;
  ResponseHead head_;
  std::string line_;             // a line not yet ended by LF
  std::size_t head_bytes_ = 0;   // of the current answer's head, interim answers included
  std::uint64_t remaining_ = 0;  // body bytes of the content length or of the current chunk
  std::string error_;
};

// The whole answer held in `bytes`, as read up to the peer's close: for tests and the fuzz target.
struct ReadAnswer {
  ResponseReader::State state = ResponseReader::State::head;
  ResponseHead head;
  std::string body;
  std::string error;
};
ReadAnswer read_whole_answer(std::string_view bytes, bool answers_head_request = false);

}  // namespace corvane::http_wire
