#include "proxy/reply.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "net/http_status.hpp"

namespace corvane::proxy {

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::string empty_status_reply(int status) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\n\r\n", status, http_status::reason_phrase(status));
}

}  // namespace corvane::proxy
