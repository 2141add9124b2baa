#include "common/http_response_reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane::http_wire {
namespace {

using State = ResponseReader::State;

struct LooseAnswerCase {
  const char* name;
  std::string bytes;  // everything the peer sent before it closed
  bool answers_head_request = false;
  State state = State::complete;
  int status = 200;
  std::string reason;
  std::string body;
  bool keeps_connection = true;
  std::optional<std::string> content_type = std::nullopt;
};

// What renderers send, each read at once and then one byte at a time, which must come out the same.
TEST(HttpResponseReader, reads_the_loose_answers_renderers_send) {
  const std::string big_head_line = "X-Filler: " + std::string(kMaxResponseHeadBytes, 'a') + "\r\n";
  const LooseAnswerCase cases[] = {
      {"strict", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Type: text/xml\r\n\r\nbody", false,
       State::complete, 200, "OK", "body", true, "text/xml"},
      {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", false, State::complete, 200, "", "ok"},
      {"empty reason phrase", "HTTP/1.1 500 \r\nContent-Length: 0\r\n\r\n", false, State::complete, 500, "", ""},
      {"bare LF line ends", "HTTP/1.1 200 OK\ncontent-length: 3\n\nabc", false, State::complete, 200, "OK", "abc"},
      {"header names in any case", "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 3\r\ncontent-TYPE: text/xml\r\n\r\nabc", false,
       State::complete, 200, "OK", "abc", true, "text/xml"},
      {"Connection: close", "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 2\r\n\r\nok", false,
       State::complete, 200, "OK", "ok", false},
      {"no length, ended by the close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n<s:Envelope/>", false,
       State::complete, 200, "OK", "<s:Envelope/>", false},
      {"no length and no Connection header", "HTTP/1.1 200 OK\r\n\r\nuntil close", false, State::complete, 200, "OK",
       "until close", false},
      {"chunked, extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;name=x\r\nabcd\r\nA\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n",
       false, State::complete, 200, "OK", "abcd0123456789"},
      {"chunked with bare LF and upper-case coding", "HTTP/1.1 200 OK\nTRANSFER-ENCODING: CHUNKED\n\n3\nabc\n0\n\n",
       false, State::complete, 200, "OK", "abc"},
      {"chunked wins over a length", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n",
       false, State::complete, 200, "OK", "z"},
      {"HTTP/1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, State::complete, 200, "OK", "ok",
       false},
      {"HTTP/1.0 that asks to keep", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", false,
       State::complete, 200, "OK", "ok", true},
      {"HTTP/1.0 without length", "HTTP/1.0 200 OK\r\n\r\nold", false, State::complete, 200, "OK", "old", false},
      {"interim 100 Continue first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
       false, State::complete, 200, "OK", "x"},
      {"folded header line", "HTTP/1.1 200 OK\r\nContent-Type: text/xml;\r\n charset=utf-8\r\nContent-Length: 0\r\n\r\n",
       false, State::complete, 200, "OK", "", true, "text/xml; charset=utf-8"},
      {"blank line before the status line", "\r\nHTTP/1.1 204 No Content\r\n\r\n", false, State::complete, 204,
       "No Content", ""},
      {"answer to HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n", true, State::complete, 200, "OK",
       ""},
      {"lower-case version, tab before the status", "http/1.1\t404 Not Found\r\nContent-Length: 0\r\n\r\n", false,
       State::complete, 404, "Not Found", ""},
      {"same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", false,
       State::complete, 200, "OK", "ok"},

      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", false, State::failed, 200, "OK", "short"},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Len", false, State::failed, 200, "OK", ""},
      {"nothing at all", "", false, State::failed, 0, "", ""},
      {"chunks cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", false, State::failed, 200,
       "OK", "ab"},
      {"not HTTP", "ICY 200 OK\r\n\r\n", false, State::failed, 0, "", ""},
      {"HTTP/2 status line", "HTTP/2 200\r\n\r\n", false, State::failed, 0, "", ""},
      {"status not three digits", "HTTP/1.1 20 OK\r\n\r\n", false, State::failed, 0, "", ""},
      {"status run into the reason", "HTTP/1.1 200OK\r\n\r\n", false, State::failed, 0, "", ""},
      {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2, 3\r\n\r\nok", false, State::failed, 200, "OK", ""},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, State::failed, 200, "OK", ""},
      {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, State::failed, 200,
       "OK", ""},
      {"chunk size past 64 bits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\n", false,
       State::failed, 200, "OK", ""},
      {"chunk data longer than its size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n0\r\n\r\n",
       false, State::failed, 200, "OK", "a"},
      {"head past the cap", "HTTP/1.1 200 OK\r\n" + big_head_line + "\r\n", false, State::failed, 200, "OK", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto whole = read_whole_answer(c.bytes, c.answers_head_request);
    EXPECT_EQ(whole.state, c.state) << whole.error;
    EXPECT_EQ(whole.head.status, c.status);
    EXPECT_EQ(whole.reason, c.reason);
    EXPECT_EQ(whole.body, c.body);
    if (c.state == State::complete) {
      EXPECT_EQ(whole.head.keeps_connection, c.keeps_connection);
    } else {
      EXPECT_FALSE(whole.error.empty());
    }
    if (c.content_type) {
      std::optional<std::string> found;
      for (const auto& header : whole.headers) {
        if (header.name == "Content-Type" || header.name == "content-TYPE") found = header.value;
      }
      EXPECT_EQ(found, c.content_type);
    }

    ResponseReader reader(c.answers_head_request);
    std::string body;
    for (const char byte : c.bytes) {
      reader.feed(std::string_view(&byte, 1), [&body](std::string_view chunk) {
        body.append(chunk);
        return true;
      });
    }
    reader.finish();
    EXPECT_EQ(reader.state(), whole.state);
    EXPECT_EQ(body, whole.body);
    EXPECT_EQ(reader.head().status, whole.head.status);
  }
}

TEST(HttpResponseReader, an_answer_ends_where_its_framing_says_and_leaves_the_rest) {
  const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n";
  for (const auto& answer : {first, chunked}) {
    ResponseReader reader;
    std::string body;
    const auto used = reader.feed(answer + "HTTP/1.1 200 OK\r\n", [&body](std::string_view chunk) {
      body.append(chunk);
      return true;
    });
    EXPECT_EQ(reader.state(), State::complete);
    EXPECT_EQ(used, answer.size());
    EXPECT_EQ(body, "ok");
  }
}

// A kept connection's reader reads answer after answer: each as a new reader would, nothing of
// the one before (headers, framing, a failure, an interim answer's head) carried over.
TEST(HttpResponseReader, a_reset_reader_reads_the_next_answer_as_a_new_one_would) {
  const std::string answers[] = {
      "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
      "X-Long: " + std::string(300, 'v') + "\r\n  folded on\r\n\r\n4\r\nkept\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nX-Cut-Off: par",
      "HTTP/1.1 204\nConnection: close\n\n",
      "HTTP/1.1 2x0 OK\r\n\r\n",
      "HTTP/1.0 404 Not Found\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\nno!",
      "HTTP/1.1 200 OK\r\n\r\nuntil the close",
  };
  ResponseReader reused;
  for (const bool head_request : {false, true}) {
    for (const auto& bytes : answers) {
      SCOPED_TRACE(bytes.substr(0, 40));
      reused.reset(head_request);
      std::string body;
      reused.feed(bytes, [&body](std::string_view chunk) {
        body.append(chunk);
        return true;
      });
      reused.finish();
      const auto fresh = read_whole_answer(bytes, head_request);
      EXPECT_EQ(reused.state(), fresh.state);
      EXPECT_EQ(reused.error(), fresh.error);
      EXPECT_EQ(reused.head().status, fresh.head.status);
      EXPECT_EQ(reused.head().framing, fresh.head.framing);
      EXPECT_EQ(reused.head().keeps_connection, fresh.head.keeps_connection);
      EXPECT_EQ(reused.reason(), fresh.reason);
      std::vector<HttpHeader> headers;
      reused.copy_headers(headers);
      EXPECT_EQ(headers, fresh.headers);
      EXPECT_EQ(body, fresh.body);
    }
  }
  // The fresh reads themselves: the interim answer's header is gone, the folded one joined.
  const auto first = read_whole_answer(answers[0]);
  ASSERT_EQ(first.headers.size(), 2u);
  EXPECT_EQ(first.headers[1].value, std::string(300, 'v') + " folded on");
}

TEST(HttpResponseReader, a_body_sink_that_says_stop_ends_the_read_without_an_error) {
  ResponseReader reader;
  reader.feed("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", [](std::string_view) { return false; });
  EXPECT_EQ(reader.state(), State::failed);
  EXPECT_TRUE(reader.error().empty());
  EXPECT_TRUE(reader.has_head());
}

}  // namespace
}  // namespace corvane::http_wire
