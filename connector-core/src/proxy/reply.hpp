#pragma once
// What a route answers, as a plan the connection carries out: a head written with one write,
// then an in-memory body, a slice of an open file, or a body pulled from a source. Routes
// decide; only the connection touches the socket.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane::proxy {

// An open file descriptor, closed when the last owner lets go.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct FileSlice {
  std::shared_ptr<FileHandle> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  // Asked before every piece: true ends the body there (a pause that holds the stream).
  std::function<bool()> halted;
};

// A body produced piece by piece (an upstream relay). `next_chunk` runs on a blocking
// thread; an empty chunk ends the body.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual Result<std::string> next_chunk() = 0;
  // Called from the connection when the client went away, so a blocked read can stop.
  virtual void cancel() = 0;
};

struct Reply {
  std::string head;
  std::string body;
  std::shared_ptr<FileSlice> file;
  std::shared_ptr<BodySource> source;
  // Held until the reply has ended, whichever way (the active-stream count of a session).
  std::shared_ptr<void> keep_alive;
  // Runs once the body has ended, with the body bytes the client accepted.
  std::function<void(std::uint64_t bytes_sent)> on_finished;
  // Runs once, on the connection's I/O thread, when the client's socket first accepted body
  // bytes; never for a reply whose body stays empty.
  std::function<void()> on_body_started;

  // Set when the route failed before any reply: nothing is written, the connection logs
  // the error and closes.
  std::optional<std::string> error;

  // Work that may block for seconds (a transport command waiting on its renderer): the
  // connection runs it on a thread of its own and then carries out the reply it yields, so
  // neither its I/O thread nor the other connections on it wait meanwhile.
  std::function<Reply()> deferred;

  static Reply fixed(std::string_view text) {
    Reply reply;
    reply.head = std::string(text);
    return reply;
  }
  static Reply failed(std::string error) {
    Reply reply;
    reply.error = std::move(error);
    return reply;
  }
  static Reply later(std::function<Reply()> work) {
    Reply reply;
    reply.deferred = std::move(work);
    return reply;
  }
};

// Fixed replies shared by the routes.
inline constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kNotFoundNoStore =
    "HTTP/1.1 404 Not Found\r\nCache-Control: no-store\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kForbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kStreamMethodNotAllowed =
    "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kGone = "HTTP/1.1 410 Gone\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kInternalError =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kServiceUnavailable =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kBusy =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// "HTTP/1.1 <code> <reason>\r\nContent-Length: 0\r\n\r\n".
std::string empty_status_reply(int status);

}  // namespace corvane::proxy
