#pragma once
// An upstream body held whole in memory, for a conversion that reads all of its input before
// it writes: the body takes no more memory than its own bytes, up to a bound fixed before the
// first byte. A string grown as the bytes arrive would copy itself at each doubling and hold up
// to twice the body while it did.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/http_client.hpp"
#include "common/result.hpp"

namespace corvane::proxy {

class WholeBody {
 public:
  // Address space for `bound` bytes, taken up by memory only as it is written.
  static Result<WholeBody> reserve(std::size_t bound);
  WholeBody(WholeBody&& other) noexcept;
  WholeBody& operator=(WholeBody&& other) noexcept;
  WholeBody(const WholeBody&) = delete;
  WholeBody& operator=(const WholeBody&) = delete;
  ~WholeBody();

  // False, and nothing kept, when the bytes would pass the bound.
  bool append(std::string_view bytes);
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  WholeBody(std::uint8_t* data, std::size_t bound) : data_(data), bound_(bound) {}
  std::uint8_t* data_ = nullptr;
  std::size_t bound_ = 0;
  std::size_t size_ = 0;
};

struct WholeBodyAnswer {
  HttpResponse head;  // status, headers, final URL; its body stays empty
  WholeBody body;
};

// The code of the error when the bound could not be reserved: nothing was sent.
inline constexpr std::string_view kWholeBodyNotReserved = "whole_body_not_reserved";

// Sends `request` and keeps the answer's body whole, at most `bound` bytes: a body declared or
// streamed past the bound fails with kHttpBodyTooLargeText. Any body callback of the request
// is replaced.
Result<WholeBodyAnswer> fetch_whole_body(HttpRequest request, std::size_t bound);

}  // namespace corvane::proxy
