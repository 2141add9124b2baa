#pragma once
// An upstream answer read piece by piece, and the opener that starts one.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace corvane::proxy {

struct UpstreamHead {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string final_url;  // after redirects
  std::optional<std::uint64_t> known_body_length;

  // First header of that name, ignoring ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

// One upstream answer whose head has arrived and whose body is read piece by piece.
class UpstreamStream {
 public:
  virtual ~UpstreamStream() = default;
  virtual const UpstreamHead& head() const = 0;
  // Blocking; an empty chunk is the end of the body.
  virtual Result<std::string> next_chunk() = 0;
  virtual void cancel() = 0;
};

// How long an upstream has to answer with its head (connect and redirects included). An origin
// that accepts the connection and says nothing would otherwise hold the renderer's request,
// and a play waiting on it, for ever.
inline constexpr std::chrono::milliseconds kUpstreamHeadLimit{5000};

// Sends GET to the URL (with the Range value when given), following redirects, and returns
// once the answer's head is in; fails when it is not in within kUpstreamHeadLimit. Blocking.
using UpstreamOpener =
    std::function<Result<std::unique_ptr<UpstreamStream>>(const std::string& url, const std::optional<std::string>& range)>;

class LanAddress;

// The opener over the project's HTTP client; every connection it opens, redirects included, is
// judged by upstream_connection_judge.
UpstreamOpener http_client_upstream_opener(std::shared_ptr<const LanAddress> lan_address);

}  // namespace corvane::proxy
