#include "proxy/whole_body.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace corvane::proxy {

Result<WholeBody> WholeBody::reserve(std::size_t bound) {
  if (bound == 0) return WholeBody(nullptr, 0);
  // Pages are only backed by memory once written: a short body of a large bound costs its own
  // size, and the bound is never committed up front.
  void* mapped = ::mmap(nullptr, bound, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) {
    return fail(fmt::format("reserve {} bytes for the body: {}", bound, std::strerror(errno)),
                std::string(kWholeBodyNotReserved));
  }
  return WholeBody(static_cast<std::uint8_t*>(mapped), bound);
}

WholeBody::WholeBody(WholeBody&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      bound_(std::exchange(other.bound_, 0)),
      size_(std::exchange(other.size_, 0)) {}

WholeBody& WholeBody::operator=(WholeBody&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, bound_);
    data_ = std::exchange(other.data_, nullptr);
    bound_ = std::exchange(other.bound_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

WholeBody::~WholeBody() {
  if (data_ != nullptr) ::munmap(data_, bound_);
}

bool WholeBody::append(std::string_view bytes) {
  if (bytes.size() > bound_ - size_) return false;
  if (bytes.empty()) return true;
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return true;
}

Result<WholeBodyAnswer> fetch_whole_body(HttpRequest request, std::size_t bound) {
  auto body = WholeBody::reserve(bound);
  if (!body) return std::move(body).error();
  bool overflowed = false;
  request.max_response_bytes = bound;
  request.on_body_chunk = [&](std::string_view chunk) {
    overflowed = !body->append(chunk);
    return !overflowed;
  };
  auto head = HttpClient().send(std::move(request));
  if (overflowed) return Error(std::string(kHttpBodyTooLargeText));
  if (!head) return std::move(head).error();
  return WholeBodyAnswer{std::move(*head), std::move(*body)};
}

}  // namespace corvane::proxy
